// DNG unpacking through the dispatcher, as the Unpack DNGs page calls it, on a library of
// synthetic DNGs: the scan sorts them, the lists and the analysis show them, the run puts
// each proved RAW file in its dated folder with its xside, points the catalog at it and
// sends the DNG to the test's own Trash, keeps a DNG whose digest does not match untouched
// with nothing written, and the undo brings every DNG back before the RAW files go. Also
// the refusals, hostile arguments, a pause in the middle of a file and the resume.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <fstream>

#include <span>

#include <fmt/format.h>

#include "support/fresh_catalog.h"
#include "catalog/catalog.h"
#include "core/text.h"
#include "core/utf8.h"
#include "platform/digest.h"
#include "platform/trash.h"
#include "support/job_fixture.h"
#include "support/killed_at_record.h"
#include "support/file_substitutes.h"
#include "support/photo_fixtures.h"
#include "support/trash_env.h"
#include "undng/analysis.h"
#include "undng/commands.h"
#include "undng/dng_maker.h"
#include "undng/journal.h"
#include "undng/place.h"
#include "undng/run.h"
#include "undng/scan.h"
#include "jobs/gate.h"
#include "library/folders.h"
#include "library/made_temporary.h"
#include "library/own_file.h"
#include "library/transfer.h"
#include "journal/journal.h"
#include "restructure/restructure.h"
#include "support/library_consistency.h"
#include "vaults/repoint_catalog.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace undng_commands_test {

namespace fs = std::filesystem;
using core::Json;
using namespace undng_test;

Bytes bigtiff() {
    Bytes b{'M', 'M', 0, 43, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16};
    b.resize(64, 0);
    return b;
}

class Unpacking : public ::testing::Test {
  protected:
    testing_support::JobLibrary lib;
    testing_support::JobCommands c{lib};
    testing_support::TrashEnv env;
    fs::path root = lib.dir / "library";

    // The vault's move as it ends: its files at the new place, the catalog following them, the
    // old folder gone, the settings naming the new place.
    // Each file keeps its modification time, as the move's copies do: a time that moved would
    // make an unpacked DNG one changed since.
    fs::path move_vault_to(const fs::path& moved) {
        fs::copy(root, moved, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        for (const auto& e : fs::recursive_directory_iterator(root))
            if (e.is_regular_file() && !e.is_symlink())
                fs::last_write_time(moved / e.path().lexically_relative(root), fs::last_write_time(e.path()));
        fs::remove_all(root);
        EXPECT_TRUE(vaults::repoint_catalog_paths(moved, root));
        vaults::supersede_moved_undo(moved);
        auto s = lib.state.settings_copy();
        s.library_root = moved.string();
        lib.state.replace_settings(s);
        return moved;
    }
    Json ok(const std::string& name, Json args = Json::object()) {
        auto a = c.call(name, std::move(args));
        EXPECT_TRUE(a) << name << ": " << (a ? "" : a.error());
        return a ? *a : Json();
    }
    std::string refused(const std::string& name, Json args = Json::object()) {
        auto a = c.call(name, std::move(args));
        EXPECT_FALSE(a) << name << " answered " << (a ? a->dump() : "");
        return a ? std::string() : a.error();
    }
    // The final event's detail of a job started by `name`.
    Json finish(const std::string& name, Json args) {
        const Json id = ok(name, std::move(args));
        EXPECT_TRUE(id.is_number_integer() && id.get<int64_t>() < 0) << id.dump();
        lib.wait_gate_free();
        auto finals = lib.finals(id.is_number_integer() ? id.get<int64_t>() : 0);
        EXPECT_EQ(finals.size(), 1u);
        if (finals.empty()) return Json();
        EXPECT_EQ(finals[0]["done"], 0);
        EXPECT_EQ(finals[0]["total"], 0);
        Json d = finals[0]["detail"];
        d["_state"] = finals[0]["state"];
        return d;
    }
    fs::path dng(const std::string& rel, const Bytes& bytes, bool photo) {
        const fs::path p = root / rel;
        write(p, bytes);
        if (photo)
            lib.exec(fmt::format("INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name) VALUES "
                                 "('{}', {}, '2024-05-17 10:11:12', 2024, 5, '{}', '{}')",
                                 platform::blake3_hex(bytes), bytes.size(), rel, p.filename().string()));
        return p;
    }
    std::string row(const std::string& path, const std::string& column) {
        auto conn = lib.catalog();
        auto st = conn.prepare("SELECT " + column + " FROM undng_scan WHERE path=?1");
        EXPECT_TRUE(st);
        st->bind(1, path);
        auto r = st->step();
        return r && *r ? st->column_text(0) : "<none>";
    }
    std::vector<fs::path> in_trash() {
        std::vector<fs::path> out;
        // Only this test's: another test may use the shared-memory drive's Trash meanwhile.
        if (auto listed = platform::trash_list(platform::trash_places()))
            for (const auto& e : *listed)
                if (e.original.string().starts_with(lib.dir.path().string() + "/") ||
                    e.original.string().starts_with(env.base().string() + "/"))
                    out.push_back(e.original);
        return out;
    }
    fs::path recovered_folder() const { return env.base() / "home" / "Pictures" / "unDNG Recovered"; }
    // A run of the unpacking into the recovered folder, opened on `conn`, with `settings`
    // (the library's own unless given).
    undng::RecoverParams new_run(catalog::Connection& conn, std::optional<settings::Settings> settings = std::nullopt) {
        undng::RecoverParams params;
        params.settings = settings ? *settings : lib.state.settings_copy();
        params.library_root = root;
        params.destination = recovered_folder();
        params.run_id = undng::open_recover_run(conn);
        return params;
    }
};

TEST_F(Unpacking, WithoutALibraryEveryCommandSaysSo) {
    auto s = lib.state.settings_copy();
    s.library_root.reset();
    lib.state.replace_settings(s);
    for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
             {"undng_analyze", Json::object()},
             {"undng_files", Json{{"tab", "ready"}, {"offset", 0}, {"limit", 100}}},
             {"undng_ticked_ready", Json{{"paths", Json::array()}}},
             {"undng_recover_start", Json{{"confirm", "DELETE"}}},
             {"undng_undo_last", Json::object()},
             {"undng_followup_run", Json::object()},
             {"undng_followup_clear", Json::object()}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(refused(name, args), "Choose a library folder first.");
    }
    EXPECT_EQ(refused("undng_scan_start", Json{{"roots", Json::array()}}),
              "Orrerium could not start that: Choose a library folder first.");
}

TEST_F(Unpacking, ScanRunAndUndoOverALibraryOfDngs) {
    const Bytes raw_a = camera_raw("2024:05:17 10:11:12", 150000, 1);
    const Bytes raw_n = camera_raw("2023:01:02 03:04:05", 3000, 2);
    const Bytes raw_bad = camera_raw("2024:05:17 10:11:12", 3000, 3);
    const Bytes raw_loose = camera_raw("2022:11:30 08:00:00", 4000, 4);
    const Bytes a_bytes = make_dng({.name = "IMG_0001.CR2", .data = container(raw_a), .xmp = "<x:xmpmeta>rated</x:xmpmeta>"});
    const Bytes bad_bytes = make_dng({.name = "IMG_0003.CR2", .data = container(raw_bad), .digest = DngSpec::Digest::Wrong});
    const fs::path a = dng("2024/05/a.dng", a_bytes, true);
    const fs::path n = dng("2024/05/nodigest.dng",
                           make_dng({.name = "IMG_0002.NEF", .data = container(raw_n), .digest = DngSpec::Digest::None}),
                           true);
    const fs::path bad = dng("2024/05/bad.dng", bad_bytes, true);
    const fs::path plain = dng("2024/05/plain.dng", make_dng({.name = std::nullopt}), false);
    const fs::path big = dng("2024/05/big.DNG", bigtiff(), false);
    const fs::path loose = dng("loose/loose.dng", make_dng({.name = "DSC_9.NEF", .data = container(raw_loose)}), false);
    dng(".orrerium/hidden.dng", a_bytes, false);

    Json before = ok("undng_analyze");
    EXPECT_EQ(before["scanned"], 0);
    EXPECT_EQ(before["refusal"], "") << before.dump();
    EXPECT_EQ(before["destination"], recovered_folder().string());
    // A DNG from outside lands in the destination's dated folders, a library photo's RAW file
    // in the library's month folder: the preview shows both.
    EXPECT_EQ(before["output_example"], (recovered_folder() / "2019" / "08").string());
    EXPECT_EQ(before["library_example"], (root / "Photographs" / "Originals" / "2019" / "08 AUG").string());

    const Json scan = finish("undng_scan_start", Json{{"roots", Json::array()}});
    EXPECT_EQ(scan["_state"], "done") << scan.dump();
    EXPECT_EQ(scan["scanned"], 6);
    EXPECT_EQ(scan["recoverable"], 4);
    EXPECT_EQ(scan["no_original"], 1);
    EXPECT_EQ(scan["unsupported"], 1);
    EXPECT_EQ(row(a.string(), "capture_date"), "-");  // the DNG itself carries no date here
    EXPECT_EQ(row(big.string(), "error"), "BigTIFF");

    Json analysis = ok("undng_analyze");
    EXPECT_EQ(analysis["to_recover"], 4);
    EXPECT_EQ(analysis["recoverable_unique"], 4);
    EXPECT_EQ(analysis["roots"], Json::array({root.string()}));
    EXPECT_EQ(analysis["refusal"], "");
    EXPECT_EQ(analysis["fits"], true);
    ASSERT_EQ(analysis["cannot"].size(), 2u);
    EXPECT_EQ(analysis["cannot"][0]["samples"], Json::array({plain.string()}));

    Json ready = ok("undng_files", Json{{"tab", "ready"}, {"offset", 0}, {"limit", 100}});
    EXPECT_EQ(ready["total"], 4);
    EXPECT_EQ(ready["rows"][0]["dng_path"], a.string());
    EXPECT_EQ(ready["rows"][0]["date_read"], true);
    EXPECT_EQ(ok("undng_files", Json{{"tab", "cannot"}, {"offset", 0}, {"limit", 100}})["total"], 2);

    EXPECT_EQ(refused("undng_recover_start", Json{{"confirm", "yes"}}),
              "Type DELETE to send the DNGs to the Trash. Nothing has been touched.");
    const Json run = finish("undng_recover_start", Json{{"confirm", " delete "}});
    EXPECT_EQ(run["_state"], "done") << run.dump();
    EXPECT_EQ(run["recovered"], 3);
    EXPECT_EQ(run["unverified"], 1);
    EXPECT_EQ(run["corrupt"], 1);
    EXPECT_EQ(run["catalog_repointed"], 1);
    EXPECT_EQ(run["catalog_not_in_library"], 2);
    EXPECT_EQ(run["dngs_recycled"], 2);
    EXPECT_EQ(run["dngs_kept_unverified"], 1);
    EXPECT_EQ(run["xsides_written"], 3);
    EXPECT_EQ(run["xsides_from_dng"], 1);
    EXPECT_EQ(run["followup_folders"], 2);

    // The library photo's RAW file in the library's month folder, proved and owned by the catalog.
    const fs::path out_a = row(a.string(), "output_path");
    EXPECT_EQ(out_a.parent_path(), root / "Photographs" / "Originals" / "2024" / "05 MAY");
    EXPECT_EQ(out_a.filename(), "IMG_0001.CR2");
    EXPECT_EQ(read(out_a), raw_a);
    EXPECT_EQ(row(a.string(), "verified"), "1");
    const std::string side = [&] {
        std::ifstream in(out_a.parent_path() / "IMG_0001.xmp");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }();
    EXPECT_EQ(side, "<!-- Unpacked by Orrerium from " + a.string() + " -->\n<x:xmpmeta>rated</x:xmpmeta>\n");
    // Its row records the length and whole-file hash of what was written, so that a move,
    // rewrite or recycle later can prove the xside is still the one written.
    EXPECT_EQ(lib.text("SELECT path || '|' || bytes || '|' || hash FROM photo_companions WHERE kind='xside'"),
              fmt::format("{}|{}|{}", (out_a.parent_path() / "IMG_0001.xmp").string(), side.size(),
                          platform::blake3_hex(std::span<const uint8_t>(
                              reinterpret_cast<const uint8_t*>(side.data()), side.size()))));
    EXPECT_EQ(lib.text("SELECT rel_path FROM photos WHERE original_name='IMG_0001.CR2'"),
              "Photographs/Originals/2024/05 MAY/IMG_0001.CR2");
    EXPECT_EQ(lib.text("SELECT hash FROM photos WHERE original_name='IMG_0001.CR2'"), platform::blake3_hex(raw_a));
    EXPECT_FALSE(fs::exists(a));
    const auto trash = in_trash();
    EXPECT_NE(std::find(trash.begin(), trash.end(), a), trash.end());

    // No digest: nothing proves the RAW file is the photo's own, so the DNG stays the photo,
    // its row untouched, and the RAW file waits outside the library for the import, as a
    // DNG's from outside does. A wrong digest: nothing written, DNG untouched.
    EXPECT_TRUE(fs::exists(n));
    EXPECT_EQ(row(n.string(), "verified"), "0");
    EXPECT_EQ(fs::path(row(n.string(), "output_path")), recovered_folder() / "2023" / "01" / "IMG_0002.NEF");
    EXPECT_EQ(read(row(n.string(), "output_path")), raw_n);
    EXPECT_EQ(lib.text("SELECT rel_path || '|' || original_name FROM photos WHERE rel_path LIKE '%nodigest%'"),
              "2024/05/nodigest.dng|nodigest.dng");
    EXPECT_EQ(row(bad.string(), "state"), "corrupt");
    EXPECT_NE(row(bad.string(), "error").find("Nothing was written"), std::string::npos);
    EXPECT_EQ(read(bad), bad_bytes);
    EXPECT_FALSE(fs::exists(root / ".qz-unpacking"));
    for (const auto& e : fs::recursive_directory_iterator(root))
        EXPECT_NE(e.path().filename(), "IMG_0003.CR2") << e.path();

    // Not a photo of the library: unpacked outside it, waiting for the import queue.
    const fs::path out_loose = row(loose.string(), "output_path");
    EXPECT_EQ(out_loose, recovered_folder() / "2022" / "11" / "DSC_9.NEF");
    EXPECT_EQ(read(out_loose), raw_loose);
    EXPECT_EQ(lib.text("SELECT group_concat(folder || '|' || files || '|' || state, ';') FROM (SELECT * FROM "
                       "undng_followup ORDER BY folder)"),
              (recovered_folder() / "2022" / "11").string() + "|1|pending;" +
                  (recovered_folder() / "2023" / "01").string() + "|1|pending");

    Json unpacked = ok("undng_files", Json{{"tab", "unpacked"}, {"offset", 0}, {"limit", 100}});
    EXPECT_EQ(unpacked["total"], 3);
    EXPECT_EQ(ok("undng_analyze")["to_recover"], 0);
    EXPECT_EQ(refused("undng_recover_start", Json{{"confirm", "DELETE"}}),
              "There is nothing left to unpack. Look again, or every camera RAW file a DNG here holds is already out.");

    // The undo: the DNGs come back from the Trash, the catalog points at them again, and
    // then the RAW files go to the Trash.
    const Json undo = ok("undng_undo_last");
    EXPECT_EQ(undo["run_id"], 1);
    EXPECT_EQ(undo["dngs_restored"], 2) << undo.dump();
    EXPECT_EQ(undo["dngs_restore_failed"], 0);
    EXPECT_EQ(undo["removed"], 3);
    EXPECT_EQ(undo["errors"], Json::array());
    EXPECT_EQ(read(a), a_bytes);
    EXPECT_FALSE(fs::exists(out_a));
    EXPECT_TRUE(fs::exists(out_a.parent_path() / "IMG_0001.xmp"));  // the xside stays
    EXPECT_EQ(lib.text("SELECT rel_path || '|' || hash FROM photos WHERE original_name='a.dng'"),
              "2024/05/a.dng|" + platform::blake3_hex(a_bytes));
    EXPECT_EQ(row(a.string(), "state"), "found");
    EXPECT_EQ(row(a.string(), "dng_recycled"), "0");
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM undng_followup"), 0);
    EXPECT_EQ(ok("undng_undo_last")["run_id"], 0);
}

TEST_F(Unpacking, UndoKeepsARawFileThatChangedOrWhoseDngCannotComeBack) {
    // The undo takes nothing back of an unpack whose RAW file changed since (the photo's row
    // still names it, with the bytes the unpack wrote); the test changes the file by hand.
    lib.consistency.opt_out("the test changes a photo's RAW file by hand");
    const Bytes raw = camera_raw("2024:05:17 10:11:12", 2000, 5);
    const Bytes raw2 = camera_raw("2024:05:18 10:11:12", 2000, 6);
    const fs::path a = dng("a.dng", make_dng({.name = "A.CR2", .data = container(raw)}), true);
    const fs::path b = dng("b.dng", make_dng({.name = "B.CR2", .data = container(raw2)}), true);
    finish("undng_scan_start", Json{{"roots", Json::array()}});
    const Json run = finish("undng_recover_start", Json{{"confirm", "DELETE"}});
    ASSERT_EQ(run["dngs_recycled"], 2) << run.dump();
    const fs::path out_a = row(a.string(), "output_path"), out_b = row(b.string(), "output_path");
    // The user edits one RAW file and empties the other's DNG out of the Trash.
    write(out_a, camera_raw("2024:05:17 10:11:12", 2001, 5));
    if (auto listed = platform::trash_list(platform::trash_places()))
        for (const auto& e : *listed)
            if (e.original == b) {
                fs::remove(e.stored);
                fs::remove(e.info);
            }
    const Json undo = ok("undng_undo_last");
    EXPECT_EQ(undo["removed"], 0);
    EXPECT_EQ(undo["dngs_restored"], 0);
    EXPECT_EQ(undo["dngs_restore_failed"], 1);
    EXPECT_EQ(undo["dngs_recycled"], 2);
    // A's photo is its changed RAW file still, its DNG in the Trash: nothing of it was taken back.
    EXPECT_TRUE(fs::exists(out_a));
    EXPECT_FALSE(fs::exists(a));
    EXPECT_EQ(row(a.string(), "state"), "recovered");
    EXPECT_EQ(lib.text("SELECT rel_path FROM photos WHERE original_name='A.CR2'"),
              core::path_text(out_a.lexically_relative(root)));
    EXPECT_TRUE(fs::exists(out_b)) << "the only copy of B stays";
    EXPECT_EQ(read(out_b), raw2);
    EXPECT_EQ(row(b.string(), "state"), "recovered");
    EXPECT_EQ(undo["error_count"], 3) << undo.dump();
    EXPECT_EQ(lib.text("SELECT rel_path FROM photos WHERE original_name='B.CR2'"), core::path_text(
        fs::path(row(b.string(), "output_path")).lexically_relative(root)));
}

// The user took a library photo's DNG back out of the Trash by hand, and another program then
// put something else at its RAW file's place. The DNG, proven by the bytes it held as it left,
// is the photo's one copy left in the library: the undo points the photo at it rather than
// leave it a file no row names, and the file at the RAW's place is neither sent nor changed.
TEST_F(Unpacking, AnUndoPointsThePhotoAtItsDngTakenBackByHandWhenItsRawFileIsNoLongerTheOneWritten) {
    const auto as_text = [](const Bytes& b) { return std::string(b.begin(), b.end()); };
    // Between the unpack and its undo the test takes a DNG out of the Trash and swaps a RAW
    // file itself; each round ends with the check once its own stand-in is gone.
    lib.consistency.opt_out("the test swaps a photo's RAW file by hand between two commands");
    const fs::path aside = lib.dir / "aside-raw.bin";
    uint32_t seed = 610;
    for (const auto& sub : testing_support::file_substitutes()) {
        SCOPED_TRACE(sub.name);
        ++seed;
        const Bytes raw = camera_raw("2024:05:17 10:11:12", 2000, seed);
        const Bytes bytes = make_dng({.name = fmt::format("IMG_{}.CR2", seed), .data = container(raw)});
        const std::string rel = fmt::format("2024/05/h{}.dng", seed);
        const fs::path d = dng(rel, bytes, true);
        finish("undng_scan_start", Json{{"roots", Json::array()}});
        lib.before_act();
        const Json run =
            finish("undng_recover_start", Json{{"confirm", "DELETE"}, {"paths", Json::array({d.string()})}});
        ASSERT_EQ(run["dngs_recycled"], 1) << run.dump();
        const fs::path out = row(d.string(), "output_path");
        ASSERT_EQ(read(out), raw);
        // Out of the Trash by hand, as a file manager puts it back.
        bool taken_back = false;
        if (auto listed = platform::trash_list(platform::trash_places()))
            for (const auto& e : *listed)
                if (e.original == d) {
                    fs::rename(e.stored, d);
                    fs::remove(e.info);
                    taken_back = true;
                }
        ASSERT_TRUE(taken_back);
        sub.apply(out, as_text(raw), aside);
        const std::string stands = testing_support::read_bytes(out);

        const Json undo = ok("undng_undo_last");
        EXPECT_EQ(undo["removed"], 0) << undo.dump();
        EXPECT_NE(undo["errors"].dump().find(out.string() + " stays where it is: it is no longer the file the unpack "
                                             "wrote"),
                  std::string::npos)
            << undo.dump();
        EXPECT_EQ(lib.text(fmt::format("SELECT rel_path || '|' || hash FROM photos WHERE rel_path IN ('{}', '{}')", rel,
                                       core::path_text(out.lexically_relative(root)))),
                  rel + "|" + platform::blake3_hex(bytes));
        EXPECT_EQ(read(d), bytes);
        EXPECT_EQ(fs::is_symlink(out), std::string(sub.name).find("link") != std::string::npos);
        EXPECT_EQ(testing_support::read_bytes(out), stands) << "the file at the RAW file's place was changed";
        const auto trashed = in_trash();
        EXPECT_EQ(std::find(trashed.begin(), trashed.end(), out), trashed.end()) << "the other file was sent";
        EXPECT_EQ(row(d.string(), "state"), "found");
        // What stands at the RAW file's name is this test's own; without it the library is
        // whole again.
        fs::remove(out);
        fs::remove(aside);
        EXPECT_TRUE(testing_support::library_is_consistent(root, lib.state.settings_copy()));
    }
}

// A DNG comes back from the undo only as the bytes it held when the run sent it to the Trash:
// another DNG a file manager sent from its place since is not it, however recent, and one
// standing at its place is neither replaced nor taken for it. While the DNG is not back, its
// RAW file is the only copy of the photo the user can see, so it stays.
TEST_F(Unpacking, TheUndoTakesBackOnlyTheDngThatLeftAndOtherwiseKeepsItsRawFile) {
    const fs::path outside = lib.dir / "card";
    const Bytes raw_a = camera_raw("2024:05:17 10:11:12", 2000, 5), raw_b = camera_raw("2024:05:18 10:11:12", 2000, 6);
    const Bytes dng_a = make_dng({.name = "A.CR2", .data = container(raw_a)});
    const Bytes dng_b = make_dng({.name = "B.CR2", .data = container(raw_b)});
    const Bytes stranger = make_dng({.name = "C.CR2", .data = container(camera_raw("2024:05:19 10:11:12", 2000, 7))});
    const fs::path a = outside / "a.dng", b = outside / "b.dng";
    write(a, dng_a);
    write(b, dng_b);
    finish("undng_scan_start", Json{{"roots", Json::array({outside.string()})}});
    const Json run = finish("undng_recover_start", Json{{"confirm", "DELETE"}});
    ASSERT_EQ(run["dngs_recycled"], 2) << run.dump();
    const fs::path out_a = row(a.string(), "output_path"), out_b = row(b.string(), "output_path");
    ASSERT_EQ(read(out_a), raw_a);
    ASSERT_EQ(read(out_b), raw_b);
    // At a's place another DNG, sent to the Trash after it; at b's, another DNG left standing.
    write(a, stranger);
    ASSERT_TRUE(platform::trash_send(platform::trash_places(), {a}));
    write(b, stranger);

    const Json undo = ok("undng_undo_last");
    EXPECT_EQ(undo["dngs_restored"], 1) << undo.dump();
    EXPECT_EQ(undo["dngs_restore_failed"], 1) << undo.dump();
    EXPECT_EQ(undo["removed"], 1) << undo.dump();
    EXPECT_EQ(read(a), dng_a) << "a's own DNG is back, not the one sent after it";
    EXPECT_FALSE(fs::exists(out_a));
    EXPECT_EQ(read(b), stranger) << "the file standing at b's place is not touched";
    EXPECT_EQ(read(out_b), raw_b) << "without its DNG back, b's RAW file stays";
    EXPECT_EQ(row(b.string(), "state"), "recovered");
    const std::string said = undo["errors"].dump();
    EXPECT_NE(said.find("Another file stands at " + b.string()), std::string::npos) << said;
    // In the Trash: the stranger sent from a's place, b's own DNG and a's RAW file.
    const auto trashed = in_trash();
    EXPECT_EQ(std::count(trashed.begin(), trashed.end(), a), 1);
    EXPECT_EQ(std::count(trashed.begin(), trashed.end(), b), 1);
    EXPECT_EQ(std::count(trashed.begin(), trashed.end(), out_a), 1);
}

// A DNG an older version sent to the Trash without a record of its bytes cannot be told from
// another DNG sent from its place since: nothing is taken out of the Trash for it, and its RAW
// file stays the one copy of the photo.
TEST_F(Unpacking, ADngSentWithoutARecordOfItsBytesStaysInTheTrashAndItsRawFileStays) {
    const fs::path outside = lib.dir / "card";
    const Bytes raw_a = camera_raw("2024:05:17 10:11:12", 2000, 5);
    const Bytes stranger = make_dng({.name = "C.CR2", .data = container(camera_raw("2024:05:19 10:11:12", 2000, 7))});
    const fs::path a = outside / "a.dng";
    write(a, make_dng({.name = "A.CR2", .data = container(raw_a)}));
    finish("undng_scan_start", Json{{"roots", Json::array({outside.string()})}});
    const Json run = finish("undng_recover_start", Json{{"confirm", "DELETE"}});
    ASSERT_EQ(run["dngs_recycled"], 1) << run.dump();
    const fs::path out_a = row(a.string(), "output_path");
    lib.exec("UPDATE undng_scan SET dng_hash='', dng_left_hash=''");
    write(a, stranger);
    ASSERT_TRUE(platform::trash_send(platform::trash_places(), {a}));

    const Json undo = ok("undng_undo_last");
    EXPECT_EQ(undo["dngs_restored"], 0) << undo.dump();
    EXPECT_EQ(undo["dngs_restore_failed"], 1) << undo.dump();
    EXPECT_EQ(undo["removed"], 0) << undo.dump();
    EXPECT_FALSE(fs::exists(a)) << "nothing is put at a's place";
    EXPECT_EQ(read(out_a), raw_a) << "the RAW file stays";
    EXPECT_NE(undo["errors"].dump().find("kept no record of the bytes " + a.string()), std::string::npos)
        << undo.dump();
    const auto trashed = in_trash();
    EXPECT_EQ(std::count(trashed.begin(), trashed.end(), a), 2) << "both DNGs stay in the Trash";
}

TEST_F(Unpacking, HostileArgumentsAreAnsweredPlainly) {
    dng("x.dng", make_dng({.name = "X.CR2", .data = container(camera_raw("", 100))}), true);
    finish("undng_scan_start", Json{{"roots", Json::array()}});
    EXPECT_EQ(refused("undng_scan_start", Json{{"roots", Json::array({"relative/folder"})}}),
              "Orrerium could not start that: relative/folder is not a folder Orrerium can reach right now.");
    EXPECT_EQ(refused("undng_scan_start", Json{{"roots", Json::array({(root / "x.dng").string()})}}),
              "Orrerium could not start that: " + (root / "x.dng").string() +
                  " is not a folder Orrerium can reach right now.");
    EXPECT_NE(refused("undng_scan_start", Json{{"roots", "not a list"}}).find("invalid args `roots`"),
              std::string::npos);
    // The tab is a word, never part of a statement.
    Json odd = ok("undng_files", Json{{"tab", "cannot' OR 1=1 --"}, {"offset", -3}, {"limit", 100000}});
    EXPECT_EQ(odd["total"], 1);
    EXPECT_EQ(ok("undng_files", Json{{"tab", "CANNOT"}, {"offset", 0}, {"limit", 0}})["rows"].size(), 1u);
    EXPECT_EQ(ok("undng_files", Json{{"tab", "ready"}, {"offset", 50}, {"limit", 10}})["rows"].size(), 0u);
    const Json ticked = ok("undng_ticked_ready", Json{{"paths", Json::array({"' OR 1=1 --", (root / "x.dng").string()})}});
    EXPECT_EQ(ticked.size(), 1u);
    EXPECT_TRUE(ticked.contains((root / "x.dng").string())) << ticked.dump();
    EXPECT_EQ(refused("undng_recover_start", Json{{"confirm", "DELETE"}, {"paths", Json::array()}}),
              "Tick at least one DNG first. Nothing has been touched.");
    EXPECT_EQ(refused("undng_recover_start", Json{{"confirm", "DELETE"}, {"paths", Json::array({"/nowhere.dng"})}}),
              "None of the ticked DNGs has anything left to unpack. Look again, or tick different ones.");
    // Destinations the analysis will not take.
    EXPECT_EQ(ok("undng_analyze", Json{{"destination", "relative"}})["refusal"],
              "relative is not a full path. Pick the folder by its full path, like /media/you/Photos.");
    EXPECT_NE(ok("undng_analyze", Json{{"destination", (root / "inside").string()}})["refusal"].get<std::string>().find(
                  "inside your library"),
              std::string::npos);
    const fs::path outside = lib.dir / "elsewhere";
    fs::create_directories(outside / "sub");
    lib.exec(fmt::format("UPDATE undng_prefs SET value='[\"{}\"]' WHERE key='roots'", outside.string()));
    EXPECT_NE(ok("undng_analyze", Json{{"destination", (outside / "sub").string()}})["refusal"]
                  .get<std::string>()
                  .find("which is one of the folders being scanned"),
              std::string::npos);
    EXPECT_EQ(ok("undng_analyze", Json{{"destination", outside.string() + "2"}})["refusal"], "");
}

TEST_F(Unpacking, APauseInTheMiddleOfAFileLeavesNothingAndTheNextRunFinishes) {
    const Bytes raw = camera_raw("2024:05:17 10:11:12", 400000, 7);
    const fs::path a = dng("a.dng", make_dng({.name = "A.CR2", .data = container(raw)}), true);
    finish("undng_scan_start", Json{{"roots", Json::array()}});

    auto conn = lib.catalog();
    auto params = new_run(conn);
    auto stop = core::make_flag(), pause = core::make_flag();
    int blocks = 0;
    undng::RunSink sink;
    sink.unpacking_block = [&] {
        if (++blocks == 3) pause->store(true);
    };
    auto first = undng::recover_job(conn, params, stop, pause, sink);
    EXPECT_EQ(first.end, undng::RecoverEnd::Paused);
    EXPECT_EQ(first.progress.phase, "paused");
    EXPECT_EQ(row(a.string(), "state"), "found");
    EXPECT_TRUE(fs::exists(a));
    EXPECT_FALSE(fs::exists(root / ".qz-unpacking"));  // the part file is gone with its folder

    pause->store(false);
    auto second = undng::recover_job(conn, params, stop, pause, sink);
    EXPECT_EQ(second.end, undng::RecoverEnd::Done) << core::Json(second.progress).dump();
    EXPECT_EQ(second.progress.recovered, 1);
    EXPECT_EQ(read(row(a.string(), "output_path")), raw);
    EXPECT_EQ(row(a.string(), "run_id"), std::to_string(params.run_id));
}

// A photo row's original_copy artifact for a file the test wrote, as the import keeps one.
void original_copy(testing_support::JobLibrary& lib, const std::string& rel, std::size_t bytes) {
    lib.exec(fmt::format("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) SELECT id, 'original_copy', rel_path, "
                         "{} FROM photos WHERE rel_path='{}'",
                         bytes, rel));
}

TEST_F(Unpacking, APhotosOriginalCopyFollowsItsRawFileAndComesBackWithTheUndo) {
    const Bytes raw = camera_raw("2024:05:17 10:11:12", 3000, 11);
    const Bytes dng_bytes = make_dng({.name = "IMG_0011.CR2", .data = container(raw)});
    const fs::path a = dng("2024/05/a.dng", dng_bytes, true);
    original_copy(lib, "2024/05/a.dng", dng_bytes.size());
    finish("undng_scan_start", Json{{"roots", Json::array()}});
    const Json run = finish("undng_recover_start", Json{{"confirm", "DELETE"}});
    ASSERT_EQ(run["catalog_repointed"], 1) << run.dump();
    const std::string out_rel = core::path_text(fs::path(row(a.string(), "output_path")).lexically_relative(root));
    EXPECT_EQ(lib.text("SELECT rel_path || '|' || bytes FROM artifacts WHERE tier='original_copy'"),
              out_rel + "|" + std::to_string(raw.size()));
    ok("undng_undo_last");
    EXPECT_EQ(lib.text("SELECT rel_path || '|' || bytes FROM artifacts WHERE tier='original_copy'"),
              "2024/05/a.dng|" + std::to_string(dng_bytes.size()));
    EXPECT_EQ(read(a), dng_bytes);
}

// A photo's thumbnail shows its old content once the photo is pointed at its RAW file: the file
// its row recorded goes with the row, proven by the bytes the row recorded, and nothing else
// does: not a file another program put at the name the old content would give a thumbnail,
// not a recorded thumbnail changed since, not one another photo's row still names.
TEST_F(Unpacking, TheOldThumbnailGoesOnlyAsTheFileItsRowRecorded) {
    enum class Thumb { OwnNameBesideAStranger, AtTheContentName, ChangedSince, SharedWithAnotherPhoto };
    const std::vector<std::pair<Thumb, const char*>> cases = {
        {Thumb::OwnNameBesideAStranger, "the row names a thumbnail of its own; a stranger holds the content's name"},
        {Thumb::AtTheContentName, "the row names the content's name"},
        {Thumb::ChangedSince, "the recorded thumbnail holds other bytes now"},
        {Thumb::SharedWithAnotherPhoto, "another photo's row names the same thumbnail"},
    };
    int seed = 40;
    for (const auto& [kind, what] : cases) {
        SCOPED_TRACE(what);
        ++seed;
        const std::string rel = fmt::format("2024/05/t{}.dng", seed);
        const Bytes raw = camera_raw("2024:05:17 10:11:12", 3000, seed);
        const Bytes dng_bytes = make_dng({.name = fmt::format("IMG_{:04}.CR2", seed), .data = container(raw)});
        const fs::path a = dng(rel, dng_bytes, true);
        original_copy(lib, rel, dng_bytes.size());
        const std::string old_hash = platform::blake3_hex(dng_bytes);
        const fs::path thumbs = library::picture_filing_root(root, lib.state.settings_copy(), a.filename().string()).thumbs;
        const fs::path content_name = library::bucketed_path(thumbs, old_hash);
        const fs::path recorded = kind == Thumb::OwnNameBesideAStranger
                                      ? content_name.parent_path() / (old_hash + "_0001.jpg")
                                      : content_name;
        const Bytes thumb_bytes(900 + seed, static_cast<uint8_t>(seed));
        write(recorded, thumb_bytes);
        const Bytes stranger(700, 'S');
        if (kind == Thumb::OwnNameBesideAStranger) write(content_name, stranger);
        const std::string thumb_rel = core::path_text(recorded.lexically_relative(root));
        lib.exec(fmt::format("INSERT INTO artifacts(photo_id, tier, rel_path, bytes, content_hash) SELECT id, 'thumb', "
                             "'{}', {}, '{}' FROM photos WHERE rel_path='{}'",
                             thumb_rel, thumb_bytes.size(), platform::blake3_hex(thumb_bytes), rel));
        if (kind == Thumb::SharedWithAnotherPhoto) {
            // A photo of the same content as imported, filed elsewhere, whose row shares the thumbnail.
            const std::string other = fmt::format("2024/05/other{}.jpg", seed);
            const Bytes other_bytes(300, 'o');
            write(root / other, other_bytes);
            lib.exec(fmt::format("INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name) VALUES "
                                 "('{}', {}, '2024-05-17 10:11:12', 2024, 5, '{}', 'other.jpg')",
                                 old_hash, other_bytes.size(), other));
            lib.exec(fmt::format("INSERT INTO artifacts(photo_id, tier, rel_path, bytes, content_hash) SELECT id, "
                                 "'thumb', '{}', {}, '{}' FROM photos WHERE rel_path='{}'",
                                 thumb_rel, thumb_bytes.size(), platform::blake3_hex(thumb_bytes), other));
        }
        const Bytes changed(thumb_bytes.size(), 'c');
        if (kind == Thumb::ChangedSince) write(recorded, changed);
        lib.consistency.setup_done(root, lib.state.settings_copy());

        finish("undng_scan_start", Json{{"roots", Json::array()}});
        const Json run = finish("undng_recover_start", Json{{"confirm", "DELETE"}});
        ASSERT_EQ(run["catalog_repointed"], 1) << run.dump();

        // The photo's row of its old thumbnail went with the re-point, whatever its file did.
        EXPECT_EQ(lib.number(fmt::format("SELECT COUNT(*) FROM artifacts a JOIN photos p ON p.id=a.photo_id WHERE "
                                         "a.tier='thumb' AND p.original_name='{}'",
                                         a.filename().string())),
                  0);
        switch (kind) {
            case Thumb::OwnNameBesideAStranger:
                EXPECT_FALSE(fs::exists(recorded));
                ASSERT_TRUE(fs::exists(content_name));
                EXPECT_EQ(read(content_name), stranger);
                break;
            case Thumb::AtTheContentName: EXPECT_FALSE(fs::exists(recorded)); break;
            case Thumb::ChangedSince:
                ASSERT_TRUE(fs::exists(recorded));
                EXPECT_EQ(read(recorded), changed);
                break;
            case Thumb::SharedWithAnotherPhoto:
                ASSERT_TRUE(fs::exists(recorded));
                EXPECT_EQ(read(recorded), thumb_bytes);
                break;
        }
        EXPECT_EQ(lib.number("SELECT COUNT(*) FROM undng_file_work"), 0);
        // The files the test planted stay, as they must, and no row accounts for them: they go
        // now so that the check looks at what the run did.
        if (kind == Thumb::OwnNameBesideAStranger) fs::remove(content_name);
        if (kind == Thumb::ChangedSince) fs::remove(recorded);
        lib.consistency.checkpoint(root, lib.state.settings_copy());
    }
}

// Each act of an unpack on a library file (the RAW file taking the DNG's place, the DNG sent to
// the Trash, the undo putting the DNG back and sending the RAW file away) meets a file that is
// not the one recorded: the act is refused with the guard's sentence and nothing is touched;
// with the right bytes back the unpack and its undo go through.
TEST_F(Unpacking, AFileThatIsNotTheOneRecordedIsNeverReplacedSentAwayOrPutBack) {
    enum class Act { TakeThePlace, SendTheDngAway, UndoMeetsTheRaw, UndoMeetsTheDngInTheTrash };
    const std::vector<std::pair<Act, const char*>> acts = {{Act::TakeThePlace, "the RAW file takes the DNG's place"},
                                                           {Act::SendTheDngAway, "the DNG goes to the Trash"},
                                                           {Act::UndoMeetsTheRaw, "the undo sends the RAW file away"},
                                                           {Act::UndoMeetsTheDngInTheTrash, "the undo puts the DNG back"}};
    const auto as_text = [](const Bytes& b) { return std::string(b.begin(), b.end()); };
    const auto stored_in_trash = [&](const fs::path& original) {
        if (auto listed = platform::trash_list(platform::trash_places()))
            for (const auto& e : *listed)
                if (e.original == original) return e.stored;
        return fs::path();
    };
    const fs::path aside = lib.dir / "aside.bin";
    uint32_t seed = 100;
    for (const auto& [act, act_name] : acts)
        for (const auto& sub : testing_support::file_substitutes()) {
            SCOPED_TRACE(std::string(act_name) + ", " + sub.name);
            ++seed;
            const Bytes raw = camera_raw("2024:05:17 10:11:12", 3000, seed);
            const std::string raw_name = fmt::format("IMG_{}.CR2", seed);
            const std::string rel = fmt::format("2024/05/p{}.dng", seed);
            const Bytes bytes = make_dng({.name = raw_name, .data = container(raw)});
            const fs::path d = dng(rel, bytes, true);
            original_copy(lib, rel, bytes.size());
            const auto scanned_time = fs::last_write_time(d);
            finish("undng_scan_start", Json{{"roots", Json::array()}});

            auto conn = lib.catalog();
            const auto run = [&](const undng::RunSink& sink) {
                auto params = new_run(conn);
                params.ticked = std::set<std::string>{d.string()};
                return undng::recover_job(conn, params, core::make_flag(), core::make_flag(), sink);
            };
            const auto photo_place = [&] { return lib.text("SELECT rel_path FROM photos WHERE original_name IN ('" +
                                                           d.filename().string() + "', '" + raw_name + "')"); };
            const auto undo = [&] { return undng::undo_run(conn, lib.state.settings_copy(), root); };
            const auto joined = [](const std::vector<std::string>& lines) {
                std::string all;
                for (const auto& l : lines) all += l + "\n";
                return all;
            };
            // What stands at `place` after the refusal is still the substitute, untouched.
            const auto substitute_untouched = [&](const fs::path& place, const std::string& standing, bool link,
                                                  const std::string& own) {
                if (link) {
                    EXPECT_TRUE(fs::is_symlink(place));
                    EXPECT_EQ(testing_support::read_bytes(aside), own);  // nothing went through the link
                } else {
                    EXPECT_EQ(testing_support::read_bytes(place), standing);
                }
            };
            const bool link = std::string_view(sub.name).find("link") != std::string_view::npos;

            if (act == Act::TakeThePlace) {
                undng::RunSink sink;
                std::string standing;
                sink.placed = [&] {
                    sub.apply(d, as_text(bytes), aside);
                    if (!link) standing = testing_support::read_bytes(d);
                };
                const auto first = run(sink);
                const std::string errors = joined(first.progress.errors);
                EXPECT_NE(errors.find("Orrerium did not send to the Trash " + rel + ": "), std::string::npos) << errors;
                EXPECT_NE(errors.find("Nothing was changed."), std::string::npos) << errors;
                EXPECT_EQ(first.progress.recovered, 0);
                EXPECT_EQ(row(d.string(), "state"), "failed");
                EXPECT_EQ(photo_place(), rel);
                substitute_untouched(d, standing, link, as_text(bytes));
                for (const auto& e : fs::recursive_directory_iterator(root))
                    EXPECT_NE(e.path().filename(), raw_name) << "the RAW file placed for it went again";
                testing_support::restore_file(d, as_text(bytes));
                fs::last_write_time(d, scanned_time);
                EXPECT_EQ(run(undng::RunSink{}).progress.recovered, 1);
            } else if (act == Act::SendTheDngAway) {
                undng::RunSink sink;
                std::string standing;
                sink.disposing = [&] {
                    const auto t = fs::last_write_time(d);
                    sub.apply(d, as_text(bytes), aside);
                    if (!link) {
                        fs::last_write_time(d, t);  // only the bytes differ, as a careful substitute would
                        standing = testing_support::read_bytes(d);
                    }
                };
                const auto first = run(sink);
                EXPECT_EQ(first.progress.recovered, 1);
                EXPECT_EQ(first.progress.dngs_recycled, 0);
                // Another length or a link shows by the size and time alone; the same length and
                // time only by the bytes, which the guard proves.
                const std::string errors = joined(first.progress.errors);
                const bool same_length = std::string_view(sub.name).starts_with("other bytes");
                EXPECT_TRUE(errors.find(sub.what) != std::string::npos ||
                            (!same_length && errors.find("changed after it was unpacked") != std::string::npos))
                    << errors;
                EXPECT_EQ(stored_in_trash(d), fs::path());
                substitute_untouched(d, standing, link, as_text(bytes));
                testing_support::restore_file(d, as_text(bytes));
                fs::last_write_time(d, scanned_time);
            } else {
                const auto first = run(undng::RunSink{});
                ASSERT_EQ(first.progress.dngs_recycled, 1) << core::Json(first.progress).dump();
                const fs::path raw_place = row(d.string(), "output_path");
                const fs::path place = act == Act::UndoMeetsTheRaw ? raw_place : stored_in_trash(d);
                ASSERT_FALSE(place.empty());
                const std::string own = act == Act::UndoMeetsTheRaw ? as_text(raw) : as_text(bytes);
                sub.apply(place, own, aside);
                const std::string standing = link ? "" : testing_support::read_bytes(place);
                const auto refused_undo = undo();
                const std::string errors = joined(refused_undo.errors);
                if (act == Act::UndoMeetsTheRaw) EXPECT_NE(errors.find(sub.what), std::string::npos) << errors;
                else EXPECT_NE(errors.find("could not be put back"), std::string::npos) << errors;
                EXPECT_EQ(refused_undo.removed, 0);
                EXPECT_EQ(refused_undo.dngs_restored, 0);
                EXPECT_FALSE(fs::exists(d)) << "the DNG stays in the Trash";
                EXPECT_EQ(photo_place(), core::path_text(raw_place.lexically_relative(root)));
                EXPECT_EQ(row(d.string(), "state"), "recovered");
                substitute_untouched(place, standing, link, own);
                testing_support::restore_file(place, own);
            }
            // With its own bytes back, the undo takes the whole unpack back.
            const auto back = undo();
            EXPECT_EQ(back.error_count, 0) << joined(back.errors);
            EXPECT_EQ(testing_support::read_bytes(d), as_text(bytes));
            EXPECT_EQ(photo_place(), rel);
            EXPECT_TRUE(testing_support::library_is_consistent(root, lib.state.settings_copy()));
        }
}

// Another program moves a folder away while the run sends its library DNGs to the Trash, and
// back once the run is over: the DNG the disposal cannot find then (with its RAW file, or alone)
// stays as it is with a sentence, and the next start sends it to the Trash once it is proven
// again, so that no DNG stays in the library with no row.
TEST_F(Unpacking, ADngItsDisposalCannotFindWhileItsFolderIsAwayGoesAtTheNextStart) {
    struct Case {
        const char* name;
        const char* rel;   // the DNG's place; {} its number
        const char* away;  // the folder moved away
        const char* says;
        bool deleted = false;  // the DNG is not in the folder that comes back: gone, nothing owed any more
        bool after_proof = false;  // the folder goes once the DNG is proven and marked, right before the send
    };
    const std::vector<Case> cases = {
        {"the folder of the DNG and its RAW file", "Photographs/Originals/2023/01 JAN/a{}.dng", "Photographs/Originals",
         "The camera RAW file unpacked from this DNG is not on disk now"},
        {"the DNG's folder alone", "old{}/a.dng", "old{}", "this DNG is not where the unpack found it now"},
        {"the DNG's folder, which comes back without it", "old{}/a.dng", "old{}",
         "this DNG is not where the unpack found it now", true},
        {"the DNG's folder, right before the send", "old{}/a.dng", "old{}", "the Trash", false, true}};
    uint32_t seed = 300;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++seed;
        const std::string rel = fmt::format(fmt::runtime(c.rel), seed);
        const Bytes bytes = make_dng({.name = fmt::format("IMG_{}.CR2", seed),
                                      .data = container(camera_raw("2024:05:17 10:11:12", 3000, seed))});
        const fs::path d = dng(rel, bytes, true);
        finish("undng_scan_start", Json{{"roots", Json::array()}});
        lib.before_act();

        auto conn = lib.catalog();
        auto params = new_run(conn);
        params.ticked = std::set<std::string>{d.string()};
        const fs::path folder = root / fmt::format(fmt::runtime(c.away), seed), away = lib.dir / "away";
        undng::RunSink sink;
        (c.after_proof ? sink.marked : sink.disposing) = [&] {
            if (!fs::exists(away)) fs::rename(folder, away);
        };
        const auto run = undng::recover_run(conn, params, core::make_flag(), core::make_flag(), sink);
        fs::rename(away, folder);
        EXPECT_EQ(run.progress.recovered, 1);
        EXPECT_EQ(run.progress.dngs_recycled, 0);
        std::string errors;
        for (const auto& e : run.progress.errors) errors += e + "\n";
        EXPECT_NE(errors.find(c.says), std::string::npos) << errors;
        EXPECT_NE(errors.find("It goes to the Trash at the next start"), std::string::npos) << errors;
        EXPECT_EQ(read(d), bytes);
        if (c.deleted) fs::remove(d);

        // The next start, with the folder back.
        EXPECT_EQ(undng::settle_interrupted(conn, params.settings, root).disposed, c.deleted ? 0 : 1);
        EXPECT_FALSE(fs::exists(d));
        const auto trashed = in_trash();
        EXPECT_EQ(std::find(trashed.begin(), trashed.end(), d) != trashed.end(), !c.deleted);
        EXPECT_EQ(row(d.string(), "dng_owed"), "0");
        EXPECT_TRUE(testing_support::library_is_consistent(root, params.settings));
    }
}

// A DNG that is no photo of the library goes to the Trash only while the RAW file unpacked from
// it, waiting outside the library for the import, is the bytes the run wrote, as the guard
// proves them: other bytes of its length, or a link to its very bytes, standing there keep it.
TEST_F(Unpacking, ADngGoesOnlyWhileTheRawFileWaitingForTheImportIsTheOneTheRunWrote) {
    const auto as_text = [](const Bytes& b) { return std::string(b.begin(), b.end()); };
    const fs::path aside = lib.dir / "aside.bin";
    uint32_t seed = 400;
    for (const auto& sub : testing_support::file_substitutes()) {
        SCOPED_TRACE(sub.name);
        ++seed;
        const Bytes raw = camera_raw("2022:11:30 08:00:00", 3000, seed);
        const Bytes bytes = make_dng({.name = fmt::format("DSC_{}.NEF", seed), .data = container(raw)});
        const fs::path d = dng(fmt::format("loose/l{}.dng", seed), bytes, false);
        finish("undng_scan_start", Json{{"roots", Json::array()}});
        lib.before_act();

        auto conn = lib.catalog();
        auto params = new_run(conn);
        params.ticked = std::set<std::string>{d.string()};
        fs::path raw_place;
        undng::RunSink sink;
        sink.disposing = [&] {
            raw_place = row(d.string(), "output_path");
            sub.apply(raw_place, as_text(raw), aside);
        };
        const auto run = undng::recover_run(conn, params, core::make_flag(), core::make_flag(), sink);
        EXPECT_EQ(run.progress.recovered, 1);
        EXPECT_EQ(run.progress.dngs_recycled, 0);
        EXPECT_EQ(run.progress.dngs_kept_output_unproven, 1);
        std::string errors;
        for (const auto& e : run.progress.errors) errors += e + "\n";
        EXPECT_NE(errors.find(d.string() + ": "), std::string::npos) << errors;
        EXPECT_NE(errors.find("Orrerium kept the DNG where it is."), std::string::npos) << errors;
        // Another length is said as before; what only the guard sees, in its words.
        const bool same_length = std::string_view(sub.name) != "a file of another length";
        EXPECT_NE(errors.find(same_length ? sub.what : "is not on disk at its full size"), std::string::npos) << errors;
        EXPECT_EQ(read(d), bytes);
        testing_support::restore_file(raw_place, as_text(raw));
    }
}

// A library photo's DNG whose RAW file, the photo's file by then, is written over or swapped
// before the disposal: the RAW file is never taken as the photo on its length or name, so the
// DNG stays and is the photo again, its row pointing at it, and a later start neither sends it
// nor adopts the file at the RAW file's name, which is left as it is.
TEST_F(Unpacking, ALibraryDngWhoseRawFileNoLongerProvesIsThePhotoAgain) {
    const auto as_text = [](const Bytes& b) { return std::string(b.begin(), b.end()); };
    const fs::path aside = lib.dir / "aside-photo.bin";
    uint32_t seed = 450;
    for (const auto& sub : testing_support::file_substitutes()) {
        SCOPED_TRACE(sub.name);
        ++seed;
        const Bytes raw = camera_raw("2022:11:30 08:00:00", 3000, seed);
        const Bytes bytes = make_dng({.name = fmt::format("DSC_{}.NEF", seed), .data = container(raw)});
        const std::string rel = fmt::format("2024/05/p{}.dng", seed);
        const fs::path d = dng(rel, bytes, true);
        finish("undng_scan_start", Json{{"roots", Json::array()}});
        lib.before_act();

        auto conn = lib.catalog();
        auto params = new_run(conn);
        params.ticked = std::set<std::string>{d.string()};
        fs::path raw_place;
        undng::RunSink sink;
        sink.disposing = [&] {
            raw_place = row(d.string(), "output_path");
            sub.apply(raw_place, as_text(raw), aside);
        };
        const auto run = undng::recover_run(conn, params, core::make_flag(), core::make_flag(), sink);
        EXPECT_EQ(run.progress.recovered, 1);
        EXPECT_EQ(run.progress.dngs_recycled, 0);
        EXPECT_EQ(run.progress.dngs_kept_output_unproven, 1);
        std::string errors;
        for (const auto& e : run.progress.errors) errors += e + "\n";
        EXPECT_NE(errors.find("the photo is this DNG again"), std::string::npos) << errors;
        const std::string photo = fmt::format("SELECT rel_path || '|' || hash FROM photos WHERE rel_path IN ('{}', '{}')",
                                              rel, core::path_text(raw_place.lexically_relative(root)));
        EXPECT_EQ(lib.text(photo), rel + "|" + platform::blake3_hex(bytes));

        // The next start leaves both as they stand.
        const auto settled = undng::settle_interrupted(conn, params.settings, root);
        EXPECT_EQ(settled.disposed, 0);
        EXPECT_EQ(settled.adopted, 0);
        EXPECT_EQ(lib.text(photo), rel + "|" + platform::blake3_hex(bytes));
        EXPECT_EQ(read(d), bytes);
        EXPECT_TRUE(fs::is_symlink(raw_place) || fs::exists(raw_place));
        EXPECT_TRUE(in_trash().empty());
        EXPECT_EQ(row(d.string(), "state") + "|" + row(d.string(), "dng_owed"), "failed|0");
        // What stands at the RAW file's name is this test's own.
        fs::remove(raw_place);
        fs::remove(aside);
    }
}

// A DNG no longer there when the disposal looks for it has nothing to prove: a file put at its
// name right before the send (another of its length, or a link to someone's picture) is not
// the DNG, and stays out of the Trash.
TEST_F(Unpacking, AFileAtAGoneDngsNameAfterTheLookIsNeverSentAsIt) {
    const fs::path someones = lib.dir / "someone's picture.dng";
    uint32_t seed = 500;
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "a link" : "another file of its length");
        ++seed;
        const Bytes bytes = make_dng({.name = fmt::format("DSC_{}.NEF", seed),
                                      .data = container(camera_raw("2022:11:30 08:00:00", 3000, seed))});
        const fs::path d = dng(fmt::format("loose/g{}.dng", seed), bytes, false);
        finish("undng_scan_start", Json{{"roots", Json::array()}});
        lib.before_act();
        const Bytes stranger(bytes.size(), 'x');
        write(someones, stranger);

        auto conn = lib.catalog();
        auto params = new_run(conn);
        params.ticked = std::set<std::string>{d.string()};
        undng::RunSink sink;
        sink.disposing = [&] { fs::remove(d); };
        sink.marked = [&] {
            if (link) fs::create_symlink(someones, d);
            else write(d, stranger);
        };
        const auto run = undng::recover_run(conn, params, core::make_flag(), core::make_flag(), sink);
        EXPECT_EQ(run.progress.recovered, 1);
        EXPECT_EQ(run.progress.dngs_recycled, 0);
        EXPECT_EQ(fs::is_symlink(d), link);
        EXPECT_EQ(read(d), stranger);
        EXPECT_EQ(read(someones), stranger);
        const auto trashed = in_trash();
        EXPECT_EQ(std::find(trashed.begin(), trashed.end(), d), trashed.end());
        fs::remove(d);  // the test's own stand-in
        fs::remove(someones);
        EXPECT_TRUE(testing_support::library_is_consistent(root, params.settings));
    }
}

// A photo a reorganise moved from old/ into 2024/05 is unpacked: the reorganise's undo entry,
// which names the DNG's place, follows the photo's RAW file (so the sidebar's Undo moves the
// RAW file back to old/ instead of finding nothing where the DNG was), and follows the DNG
// again when the unpack is taken back.
TEST_F(Unpacking, AnEarlierUndoEntryFollowsThePhotoToItsRawFile) {
    const Bytes raw = camera_raw("2024:05:17 10:11:12", 3000, 41);
    const Bytes dng_bytes = make_dng({.name = "IMG_0041.CR2", .data = container(raw)});
    const fs::path a = dng("2024/05/a.dng", dng_bytes, true);
    original_copy(lib, "2024/05/a.dng", dng_bytes.size());
    {
        auto conn = lib.catalog();
        const auto entry = journal::open_journal_entry(conn, "library_restructure", std::nullopt);
        ASSERT_TRUE(entry);
        const int64_t id = lib.number("SELECT id FROM photos WHERE rel_path='2024/05/a.dng'");
        ASSERT_TRUE(restructure::journal_file_relocated(conn, *entry, id, "old/a.dng", "2024/05/a.dng",
                                                        static_cast<int64_t>(dng_bytes.size())));
        journal::close_journal_entry(conn, *entry, "Reorganised 1 photo");
    }
    finish("undng_scan_start", Json{{"roots", Json::array()}});
    const Json run = finish("undng_recover_start", Json{{"confirm", "DELETE"}});
    ASSERT_EQ(run["catalog_repointed"], 1) << run.dump();
    const fs::path out = row(a.string(), "output_path");
    const std::string out_rel = core::path_text(out.lexically_relative(root));
    EXPECT_TRUE(testing_support::library_is_consistent(root, lib.state.settings_copy()));

    // The entry now moves the RAW file back to old/ under its own name.
    auto item = journal::read_row_json(lib.text("SELECT row_json FROM undo_items"));
    ASSERT_TRUE(item) << item.error();
    const auto* moved = std::get_if<journal::RowSnapshot::FileRelocated>(&item->value);
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved->to_rel, out_rel);
    EXPECT_EQ(moved->from_rel, "old/IMG_0041.CR2");
    EXPECT_EQ(moved->bytes, static_cast<int64_t>(raw.size()));
    // And the unpack's own undo hands the entry back to the DNG.
    ok("undng_undo_last");
    item = journal::read_row_json(lib.text("SELECT row_json FROM undo_items"));
    ASSERT_TRUE(item) << item.error();
    moved = std::get_if<journal::RowSnapshot::FileRelocated>(&item->value);
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved->to_rel, "2024/05/a.dng");
    EXPECT_EQ(moved->from_rel, "old/a.dng");
    EXPECT_EQ(moved->bytes, static_cast<int64_t>(dng_bytes.size()));
}

TEST_F(Unpacking, ALibraryPhotoWithoutACaptureDateGoesToUndated) {
    const fs::path a = dng("2024/05/a.dng", make_dng({.name = "NODATE.CR2", .data = container(camera_raw("", 900))}), true);
    finish("undng_scan_start", Json{{"roots", Json::array()}});
    const Json run = finish("undng_recover_start", Json{{"confirm", "DELETE"}});
    ASSERT_EQ(run["recovered"], 1) << run.dump();
    EXPECT_EQ(fs::path(row(a.string(), "output_path")), root / "Undated" / "NODATE.CR2");
}

// What a kill does to a run, short of killing the test: the run stops dead at that point,
// with nothing after it done (no clean-up, no catalog write).
struct Killed {};

TEST_F(Unpacking, WhatARunCutShortLeftIsSetRightByTheNextStart) {
    const Bytes raw_a = camera_raw("2024:05:17 10:11:12", 200000, 21), raw_b = camera_raw("2024:05:18 10:11:12", 2000, 22);
    const fs::path a = dng("2024/05/a.dng", make_dng({.name = "A.CR2", .data = container(raw_a)}), true);
    const fs::path b = dng("2024/05/b.dng", make_dng({.name = "B.CR2", .data = container(raw_b)}), true);
    finish("undng_scan_start", Json{{"roots", Json::array()}});
    lib.before_act();

    auto conn = lib.catalog();
    auto params = new_run(conn);
    auto stop = core::make_flag(), pause = core::make_flag();
    const auto parts = [&] {
        std::vector<fs::path> out;
        for (const auto& e : fs::recursive_directory_iterator(lib.dir.path()))
            if (e.path().extension() == ".part") out.push_back(e.path());
        return out;
    };
    const auto raws = [&](const std::string& stem) {
        int n = 0;
        for (const auto& e : fs::recursive_directory_iterator(root))
            if (e.path().stem().string().starts_with(stem) && e.path().extension() == ".CR2") ++n;
        return n;
    };

    // Killed in the middle of A's blocks: its temporary file is left, and the DNG is gone
    // before the next run, which therefore never takes A up again.
    undng::RunSink mid_block;
    mid_block.unpacking_block = [] { throw Killed{}; };
    params.ticked = std::set<std::string>{a.string()};
    EXPECT_THROW(undng::recover_job(conn, params, stop, pause, mid_block), Killed);
    ASSERT_EQ(parts().size(), 1u);
    fs::remove(a);
    lib.exec(fmt::format("DELETE FROM photos WHERE rel_path='2024/05/a.dng'"));

    // Killed right after B's RAW file was placed, before anything recorded it.
    undng::RunSink after_place;
    after_place.placed = [] { throw Killed{}; };
    params.ticked = std::set<std::string>{b.string()};
    EXPECT_THROW(undng::recover_job(conn, params, stop, pause, after_place), Killed);
    EXPECT_EQ(raws("B"), 1);
    EXPECT_EQ(row(b.string(), "state"), "found");

    // The next start: the temporary file is gone, B's RAW file is recorded where it stands
    // and no second copy is written.
    params.ticked.reset();
    auto next = undng::recover_job(conn, params, stop, pause, undng::RunSink{});
    EXPECT_EQ(next.end, undng::RecoverEnd::Done) << core::Json(next.progress).dump();
    EXPECT_EQ(parts(), std::vector<fs::path>{});
    EXPECT_FALSE(fs::exists(root / ".qz-unpacking"));
    EXPECT_EQ(raws("B"), 1);
    EXPECT_EQ(row(b.string(), "state"), "recovered");
    const fs::path out_b = row(b.string(), "output_path");
    EXPECT_EQ(read(out_b), raw_b);
    EXPECT_EQ(lib.text("SELECT rel_path FROM photos WHERE original_name='B.CR2'"),
              core::path_text(out_b.lexically_relative(root)));
}

// A run of this session whose catalog would not take the row of a RAW file it had placed leaves
// that file noted, and its record of acts under way with it, for later: the launch's pass ran
// when the library was opened and never saw it. The next run's start records it where it stands,
// under that run, which therefore never unpacks the DNG a second time beside it.
TEST_F(Unpacking, ARawFileARunCouldNotRecordIsRecordedByTheNextRunsStartInTheSameSession) {
    const Bytes raw_b = camera_raw("2024:05:18 10:11:12", 2000, 23);
    const fs::path b = dng("2024/05/b.dng", make_dng({.name = "B.CR2", .data = container(raw_b)}), true);
    finish("undng_scan_start", Json{{"roots", Json::array()}});
    lib.before_act();

    auto conn = lib.catalog();
    auto stop = core::make_flag(), pause = core::make_flag();
    const auto raws = [&] {
        int n = 0;
        for (const auto& e : fs::recursive_directory_iterator(root))
            if (e.path().stem().string().starts_with("B") && e.path().extension() == ".CR2") ++n;
        return n;
    };
    const auto open_records = [&] {
        return conn.query_int("SELECT COUNT(*) FROM file_intents WHERE kind='undng_unpacking'")->value_or(-1);
    };

    // The catalog refuses the row once the RAW file stands at its place (a full disk, say).
    undng::RunSink refusing;
    refusing.placed = [&] {
        ASSERT_TRUE(conn.exec("CREATE TEMP TRIGGER refuse_row BEFORE UPDATE OF state ON undng_scan WHEN "
                              "NEW.state='recovered' BEGIN SELECT RAISE(ABORT, 'the disk is full'); END;"));
    };
    auto first = new_run(conn);
    (void)undng::recover_run(conn, first, stop, pause, refusing);
    ASSERT_TRUE(conn.exec("DROP TRIGGER refuse_row"));
    ASSERT_EQ(raws(), 1);
    EXPECT_EQ(row(b.string(), "state"), "found");
    EXPECT_EQ(lib.text("SELECT COUNT(*) FROM photos WHERE original_name='B.CR2'"), "0");
    EXPECT_GE(open_records(), 1) << "what the run left waits for a later settling";

    auto next = new_run(conn);
    const auto done = undng::recover_run(conn, next, stop, pause, undng::RunSink{});
    EXPECT_EQ(done.end, undng::RecoverEnd::Done) << core::Json(done.progress).dump();
    EXPECT_EQ(raws(), 1);
    EXPECT_EQ(row(b.string(), "state"), "recovered");
    EXPECT_EQ(row(b.string(), "run_id"), std::to_string(next.run_id));
    const fs::path out_b = row(b.string(), "output_path");
    EXPECT_EQ(read(out_b), raw_b);
    EXPECT_EQ(lib.text("SELECT rel_path FROM photos WHERE original_name='B.CR2'"),
              core::path_text(out_b.lexically_relative(root)));
    EXPECT_EQ(open_records(), 0);
    EXPECT_TRUE(testing_support::library_is_consistent(root, next.settings));
}

// A run killed in the middle of a file: the next launch clears its temporary file, and the list
// of interrupted work says the unpacking stopped and how much is left, until a run finishes it.
TEST_F(Unpacking, ARunThatWasKilledIsListedAsInterruptedWorkUntilARunFinishesIt) {
    const fs::path a = dng("2024/05/a.dng", make_dng({.name = "A.CR2", .data = container(camera_raw("2024:05:17 10:11:12", 200000, 51))}), true);
    dng("2024/05/b.dng", make_dng({.name = "B.CR2", .data = container(camera_raw("2024:05:18 10:11:12", 2000, 52))}), true);
    finish("undng_scan_start", Json{{"roots", Json::array()}});
    EXPECT_EQ(ok("interrupted_work")["work"], Json::array());

    auto conn = lib.catalog();
    auto params = new_run(conn);
    undng::RunSink killed;
    killed.unpacking_block = [] { throw Killed{}; };
    EXPECT_THROW(undng::recover_run(conn, params, core::make_flag(), core::make_flag(), killed), Killed);
    // What the launch does.
    EXPECT_EQ(undng::settle_interrupted(conn, params.settings, root).removed, 1);
    EXPECT_FALSE(fs::exists(root / ".qz-unpacking"));

    const Json listed = ok("interrupted_work");
    ASSERT_EQ(listed["work"].size(), 1u) << listed.dump();
    EXPECT_EQ(listed["work"][0], (Json{{"job_id", -params.run_id}, {"kind", "unpack"}, {"left", 2}, {"total", 2}}));

    // The page starts it again under the same run, which finishes it: nothing is left to list.
    const Json run = finish("undng_recover_start", Json{{"confirm", "DELETE"}});
    EXPECT_EQ(run["recovered"], 2) << run.dump();
    EXPECT_EQ(row(a.string(), "run_id"), std::to_string(params.run_id));
    EXPECT_EQ(ok("interrupted_work")["work"], Json::array());
}

// A partly unpacked file a kill left goes at the next start only while its name still leads to
// the file opened there: another program's file put at that name between the look and the
// removal stays where it was put.
TEST_F(Unpacking, AFileSwappedInAtAPartlyUnpackedFilesNameStaysAtTheNextStart) {
    dng("2024/05/a.dng", make_dng({.name = "A.CR2", .data = container(camera_raw("2024:05:17 10:11:12", 200000, 53))}), true);
    finish("undng_scan_start", Json{{"roots", Json::array()}});
    auto conn = lib.catalog();
    auto params = new_run(conn);
    undng::RunSink killed;
    killed.unpacking_block = [] { throw Killed{}; };
    EXPECT_THROW(undng::recover_run(conn, params, core::make_flag(), core::make_flag(), killed), Killed);
    fs::path part;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.path().extension() == ".part") part = e.path();
    ASSERT_FALSE(part.empty());
    const std::string theirs = "another program's file";
    const fs::path ours = lib.dir / "the run's own, moved away";
    {
        file_acts::BeforeOwnStagingRemovedForTests swap([&](const fs::path& at) {
            EXPECT_EQ(at, part);
            fs::rename(part, ours);
            { std::ofstream(lib.dir / "theirs", std::ios::binary) << theirs; }
            fs::rename(lib.dir / "theirs", part);
        });
        EXPECT_EQ(undng::settle_interrupted(conn, params.settings, root).removed, 0);
    }
    ASSERT_TRUE(fs::exists(part));
    EXPECT_EQ(testing_support::read_bytes(part), theirs);
    // What the test put there is its own to take away again.
    fs::remove(part);
    fs::remove(ours);
    std::error_code ec;
    fs::remove(root / ".qz-unpacking", ec);
}

TEST_F(Unpacking, TheScanPassesOverOrrieriumsOwnCopiesAndSaysWhereItCouldNotLook) {
    const Bytes bytes = make_dng({.name = "K.CR2", .data = container(camera_raw("2024:05:17 10:11:12", 500, 31))});
    dng("2024/05/kept.dng", bytes, true);
    const fs::path archived = dng("Duplicates Archive/2024/05/kept.dng", bytes, false);
    const Json scan = finish("undng_scan_start", Json{{"roots", Json::array()}});
    EXPECT_EQ(scan["_state"], "done");
    EXPECT_EQ(scan["scanned"], 1) << scan.dump();
    EXPECT_EQ(row(archived.string(), "state"), "<none>");
    const std::string scanned_at = lib.text("SELECT value FROM undng_prefs WHERE key='last_scan_at'");

    // A walk that cannot open a folder for a reason other than permission (here: no file
    // descriptor left, as on a machine at its limit) stops there and says so.
    const fs::path deep = lib.dir / "deep";
    write(deep / "first.dng", bytes);
    fs::create_directories(deep / "a" / "b" / "c" / "d" / "e" / "f");
    write(deep / "a" / "b" / "c" / "d" / "e" / "f" / "last.dng", bytes);
    lib.before_act();
    auto conn = lib.catalog();
    // The limit leaves two descriptors free: the walk opens the root and one folder, no more.
    std::set<int> open_fds;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) open_fds.insert(std::stoi(e.path().filename()));
    int limit = 0;
    for (int free_below = 0; free_below < 2; ++limit)
        if (!open_fds.contains(limit)) ++free_below;
    rlimit was{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
    rlimit low = was;
    low.rlim_cur = static_cast<rlim_t>(limit);
    undng::ScanSink sink;
    bool restored = false;
    const auto restore = [&] {
        if (!restored) ::setrlimit(RLIMIT_NOFILE, &was);
        restored = true;
    };
    sink.report = [&](uint64_t, uint64_t, const Json& detail) {
        if (detail.value("phase", "") != "listing") restore();
    };
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    auto scanned = undng::scan_job(conn, {deep.string()}, {}, core::make_flag(), core::make_flag(), sink);
    restore();
    Json stopped = Json(scanned.progress);
    stopped["_state"] = scanned.state;
    EXPECT_EQ(stopped["_state"], "failed") << stopped.dump();
    ASSERT_EQ(stopped["errors"].size(), 1u) << stopped.dump();
    EXPECT_TRUE(stopped["errors"][0].get<std::string>().starts_with("Orrerium could not look through " + deep.string()))
        << stopped.dump();
    EXPECT_EQ(lib.text("SELECT value FROM undng_prefs WHERE key='last_scan_at'"), scanned_at);
}

TEST_F(Unpacking, UndoAndHandOverHoldTheWorkGateWhileTheyRun) {
    int enters = 0, leaves = 0;
    jobs::install_run_pin_hooks({[&] { ++enters; }, [&] { ++leaves; }, {}});
    for (const std::string name : {"undng_undo_last", "undng_followup_run"}) {
        SCOPED_TRACE(name);
        enters = leaves = 0;
        ok(name);
        EXPECT_EQ(enters, 1);
        EXPECT_EQ(leaves, 1);
    }
    jobs::install_run_pin_hooks({});
}

TEST(UnpackingRoom, EachDriveIsMeasuredForWhatLandsOnIt) {
    const std::string L = "/lib", D = "/dest";
    const auto no = std::optional<std::string>{};
    const struct {
        const char* what;
        undng::RoomNeeded needed;
        undng::RoomFree free;
        std::optional<std::string> refusal;
    } cases[] = {
        {"library photos need the library's room", {1000, 0}, {500, 1000000, false},
         "Not enough room: unpacking needs about 1020.0 B and /lib has 500.0 B free. Nothing has been written."},
        {"outside DNGs need the destination's room", {0, 1000}, {1000000, 500, false},
         "Not enough room: unpacking needs about 1020.0 B and /dest has 500.0 B free. Nothing has been written."},
        {"each fits on its own drive", {1000, 1000}, {1020, 1020, false}, no},
        {"one drive holds both", {1000, 1000}, {1500, 1500, true},
         "Not enough room: unpacking needs about 2.0 KB and /dest has 1.5 KB free. Nothing has been written."},
        {"one drive, only library photos", {1000, 0}, {500, 500, true},
         "Not enough room: unpacking needs about 1020.0 B and /lib has 500.0 B free. Nothing has been written."},
        {"nothing to write", {0, 0}, {0, 0, false}, no},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(undng::room_refusal(c.needed, c.free, L, D), c.refusal);
    }
}

TEST(UnpackingNames, ANameLongerThanAFileNameCanBeIsShortenedAndKeepsItsExtension) {
    testing_support::TempDir dir;
    const std::string digest = "1a2b3c4d5e6f70811a2b3c4d5e6f7081";
    std::string accented;
    for (int i = 0; i < 140; ++i) accented += "\u00e9";  // 280 bytes
    const struct {
        const char* what;
        std::string original;
        int taken;  // how many candidates exist already
        std::string expected;
    } cases[] = {
        {"a name that fits", "IMG_0001.CR2", 0, "IMG_0001.CR2"},
        {"taken once", "IMG_0001.CR2", 1, "IMG_0001_1a2b3c4d.CR2"},
        {"300 letters", std::string(300, 'a') + ".CR3", 0, std::string(251, 'a') + ".CR3"},
        {"300 letters, taken", std::string(300, 'a') + ".CR3", 1, std::string(242, 'a') + "_1a2b3c4d.CR3"},
        {"two-byte letters cut whole", accented + ".RAF", 0, accented.substr(0, 250) + ".RAF"},
        {"an endless extension", "a." + std::string(300, 'b'), 0, "a." + std::string(253, 'b')},
        {"an endless extension, taken", "a." + std::string(300, 'b'), 1, "a." + std::string(240, 'b') + "_1a2b3c4d.NEF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::set<std::string> used;
        fs::path got;
        const fs::path folder = dir.path() / c.what;
        fs::create_directories(folder);
        for (int i = 0; i <= c.taken; ++i) {
            got = undng::free_output_path(folder, c.original, digest, used);
            used.insert(core::unicode_lower(got.string()));
        }
        EXPECT_EQ(got.filename().string(), c.expected);
        EXPECT_LE(got.filename().string().size(), 255u);
        EXPECT_TRUE(core::utf8_valid(got.filename().string()));
        // The file system takes it.
        std::ofstream(got).put('x');
        EXPECT_TRUE(fs::exists(got));
    }
}

// A JPEG of w × h in one colour, with its frame declaring `components` colour components.
Bytes preview_jpeg(const fs::path& scratch, int w, int h, uint8_t shade, uint8_t components = 3) {
    photo_fixtures::solid_jpeg(scratch, w, h, {shade, 40, 90});
    Bytes b = read(scratch);
    for (std::size_t i = 0; i + 9 < b.size(); ++i)
        if (b[i] == 0xFF && b[i + 1] == 0xC0) {
            b[i + 9] = components;
            break;
        }
    return b;
}

// What a caller of the JPG step records: each name with its token before anything stands
// under it or the token's staging name, and the staging file's identity before the name.
struct JpegNotes {
    std::vector<fs::path> intents;
    std::vector<std::string> tokens;
    std::vector<own_file::Identity> identities;
    bool created_before_intent = false;
    std::optional<std::string> refuse;  // the intent's failure
    undng::JpegRecord record() {
        undng::JpegRecord r;
        r.intent = [this](const fs::path& target, std::string_view token, std::string_view, uint64_t) -> Status {
            if (fs::exists(fs::symlink_status(target)) ||
                fs::exists(fs::symlink_status(own_file::staging_path(target, token))))
                created_before_intent = true;
            if (refuse) return fail(*refuse);
            intents.push_back(target);
            tokens.emplace_back(token);
            return {};
        };
        r.identity = [this](const own_file::Identity& id) -> Status {
            identities.push_back(id);
            return {};
        };
        return r;
    }
};

TEST(UnpackingCameraJpeg, TheLargestColourPreviewIsCopiedOutBesideTheRawFile) {
    testing_support::TempDir dir;
    const fs::path scratch = dir / "scratch.jpg";
    const Bytes big_a = preview_jpeg(scratch, 16, 16, 10), big_b = preview_jpeg(scratch, 16, 16, 200);
    const Bytes small = preview_jpeg(scratch, 8, 8, 60), grey = preview_jpeg(scratch, 16, 16, 90, 1);
    const struct {
        const char* what;
        std::vector<Bytes> previews;
        std::optional<Bytes> expected;  // none: no preview
        bool below_full_size;
    } cases[] = {
        {"two of one size: the later", {big_a, big_b}, big_b, false},
        {"the larger wins wherever it is", {big_a, small}, big_a, false},
        {"only a smaller one: below full size", {small}, small, true},
        {"a grey preview is none", {grey}, std::nullopt, false},
        {"no preview at all", {}, std::nullopt, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = dir / std::to_string(++n);
        Bytes raw = camera_raw("", 200, 9);  // declares 16 × 16 pixels
        for (const auto& p : c.previews) raw.insert(raw.end(), p.begin(), p.end());
        write(folder / "IMG_1.CR2", raw);
        JpegNotes notes;
        auto out = undng::write_camera_jpeg(folder / "IMG_1.CR2", notes.record());
        ASSERT_TRUE(out) << out.error();
        if (!c.expected) {
            EXPECT_TRUE(std::holds_alternative<undng::NoPreview>(*out));
            EXPECT_FALSE(fs::exists(folder / "IMG_1.jpg"));
            EXPECT_TRUE(notes.intents.empty()) << "nothing written, nothing recorded";
            continue;
        }
        const auto& jpeg = std::get<undng::CameraJpeg>(*out);
        EXPECT_EQ(jpeg.path, folder / "IMG_1.jpg");
        EXPECT_EQ(read(jpeg.path), *c.expected);
        EXPECT_EQ(jpeg.bytes, c.expected->size());
        EXPECT_EQ(jpeg.hash, platform::blake3_hex(*c.expected));
        EXPECT_EQ(jpeg.below_full_size, c.below_full_size);
        EXPECT_EQ(notes.intents, std::vector<fs::path>{jpeg.path});
        EXPECT_FALSE(notes.created_before_intent);
        ASSERT_EQ(notes.identities.size(), 1u);
        EXPECT_EQ(own_file::identity_of(jpeg.path), notes.identities[0]) << "the recorded identity is the placed file's";
        EXPECT_EQ(read(folder / "IMG_1.CR2"), raw) << "the RAW file is never changed";
    }

    // Names already taken are passed over; a RAW file gone is said plainly.
    const fs::path folder = dir / "1";
    JpegNotes notes;
    auto second = undng::write_camera_jpeg(folder / "IMG_1.CR2", notes.record());
    ASSERT_TRUE(second);
    EXPECT_EQ(std::get<undng::CameraJpeg>(*second).path, folder / "IMG_1_2.jpg");
    auto third = undng::write_camera_jpeg(folder / "IMG_1.CR2", notes.record());
    ASSERT_TRUE(third);
    EXPECT_EQ(std::get<undng::CameraJpeg>(*third).path, folder / "IMG_1_3.jpg");
    EXPECT_EQ(read(folder / "IMG_1.jpg"), big_b);
    EXPECT_EQ(notes.intents, (std::vector<fs::path>{folder / "IMG_1_2.jpg", folder / "IMG_1_3.jpg"}));
    EXPECT_FALSE(notes.created_before_intent);
    // A name that cannot be recorded is never created.
    notes.refuse = "the journal is full";
    auto unrecorded = undng::write_camera_jpeg(folder / "IMG_1.CR2", notes.record());
    ASSERT_FALSE(unrecorded);
    EXPECT_EQ(unrecorded.error(), (folder / "IMG_1_4.jpg").string() + ": the journal is full");
    EXPECT_FALSE(fs::exists(folder / "IMG_1_4.jpg"));
    for (const auto& e : fs::directory_iterator(folder))
        EXPECT_FALSE(own_file::is_staging_name(e.path().filename().string())) << e.path();
    auto gone = undng::write_camera_jpeg(folder / "GONE.CR2", notes.record());
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), (folder / "GONE.CR2").string() + " was not there when the JPG step reached it");
}

TEST_F(Unpacking, TheJpegOptionWritesTheCameraJpegBesideARawFileThatWaitsForTheImport) {
    const fs::path scratch = lib.dir / "scratch.jpg";
    const Bytes jpeg = preview_jpeg(scratch, 16, 16, 120);
    fs::remove(scratch);
    const auto with_preview = [&](const std::string& date, uint32_t seed) {
        Bytes raw = camera_raw(date, 300, seed);
        raw.insert(raw.end(), jpeg.begin(), jpeg.end());
        return raw;
    };
    const fs::path in_library = dng("2024/05/a.dng", make_dng({.name = "A.CR2", .data = container(with_preview("2024:05:17 10:11:12", 51))}), true);
    const fs::path loose = dng("loose/b.dng", make_dng({.name = "B.NEF", .data = container(with_preview("2022:11:30 08:00:00", 52))}), false);
    finish("undng_scan_start", Json{{"roots", Json::array()}});
    lib.before_act();
    auto conn = lib.catalog();
    auto params = new_run(conn);
    params.make_jpg = true;
    params.disposition = undng::Disposition::Keep;
    params.ticked = std::set<std::string>{loose.string()};
    const auto run = undng::recover_job(conn, params, core::make_flag(), core::make_flag(), undng::RunSink{});
    EXPECT_EQ(run.progress.jpgs_written, 1) << core::Json(run.progress).dump();
    const fs::path out = row(loose.string(), "output_path");
    EXPECT_EQ(fs::path(row(loose.string(), "jpg_path")), out.parent_path() / "B.jpg");
    EXPECT_EQ(read(out.parent_path() / "B.jpg"), jpeg);
    // A library photo's RAW file gets none: no row would name it there.
    params.ticked = std::set<std::string>{in_library.string()};
    params.disposition = undng::Disposition::Recycle;
    const auto inside = undng::recover_job(conn, params, core::make_flag(), core::make_flag(), undng::RunSink{});
    EXPECT_EQ(inside.progress.jpgs_written, 0) << core::Json(inside.progress).dump();
    EXPECT_EQ(row(in_library.string(), "jpg_path"), "");
}

// The staging names of any run left in `folder`.
std::vector<fs::path> staging_files(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (own_file::is_staging_name(it->path().filename().string())) out.push_back(it->path());
    return out;
}

// A run writing a RAW file's camera JPG, killed when the JPG's bytes are proven under the
// run's staging name and when it has its name but is not yet the row's JPG; a file of the
// user's already has the first name. The next start removes the staging copy in the first
// case and records the JPG in the second; the user's file is never touched, and the undo
// sends the recorded JPG to the Trash.
TEST_F(Unpacking, ACameraJpgAKillCutShortIsTheRunsOwnAndTheNextStartSettlesIt) {
    const fs::path scratch = lib.dir / "scratch.jpg";
    const Bytes jpeg = preview_jpeg(scratch, 16, 16, 120);
    fs::remove(scratch);
    Bytes raw = camera_raw("2022:11:30 08:00:00", 300, 61);
    raw.insert(raw.end(), jpeg.begin(), jpeg.end());
    const fs::path loose = dng("loose/b.dng", make_dng({.name = "B.NEF", .data = container(raw)}), false);
    finish("undng_scan_start", Json{{"roots", Json::array()}});
    const fs::path folder = recovered_folder() / "2022" / "11";
    const Bytes users = text_bytes("the user's own B.jpg", false);
    write(folder / "B.jpg", users);
    const auto s = lib.state.settings_copy();
    lib.before_act();

    const struct {
        const char* point;
        bool recorded;  // the JPG is the row's after the next start
    } cases[] = {{"staged", false}, {"placed", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("killed when the JPG was ") + c.point);
        const auto repaired = testing_support::killed_then_repaired(
            root, s, [] {},
            [&](catalog::Connection& conn) {
                auto params = new_run(conn, s);
                params.make_jpg = true;
                params.disposition = undng::Disposition::Keep;
                undng::RunSink sink;
                (std::string_view(c.point) == "staged" ? sink.jpeg_staged : sink.jpeg_placed) = [] { ::_exit(9); };
                (void)undng::recover_run(conn, params, core::make_flag(), core::make_flag(), sink);
            },
            c.point);
        EXPECT_EQ(repaired.stuck, 0);
        auto conn = lib.catalog();
        if (std::string_view(c.point) == "staged") EXPECT_EQ(staging_files(folder).size(), 1u) << "the kill left no copy";
        (void)undng::settle_interrupted(conn, s, root);
        EXPECT_EQ(staging_files(folder), std::vector<fs::path>{});
        EXPECT_EQ(read(folder / "B.jpg"), users) << "the user's file was touched";
        EXPECT_EQ(row(loose.string(), "jpg_place"), "");
        EXPECT_EQ(row(loose.string(), "state"), "recovered");
        if (c.recorded) {
            EXPECT_EQ(fs::path(row(loose.string(), "jpg_path")), folder / "B_2.jpg");
            EXPECT_EQ(row(loose.string(), "jpg_hash"), platform::blake3_hex(jpeg));
            EXPECT_EQ(read(folder / "B_2.jpg"), jpeg);
        } else {
            EXPECT_EQ(row(loose.string(), "jpg_path"), "");
            EXPECT_FALSE(fs::exists(folder / "B_2.jpg"));
        }

        const Json undo = ok("undng_undo_last");
        EXPECT_EQ(undo["removed"], c.recorded ? 2 : 1) << undo.dump();
        EXPECT_EQ(undo["error_count"], 0) << undo.dump();
        EXPECT_FALSE(fs::exists(folder / "B_2.jpg"));
        EXPECT_FALSE(fs::exists(folder / "B.NEF"));
        EXPECT_EQ(read(folder / "B.jpg"), users);
        EXPECT_EQ(read(loose), make_dng({.name = "B.NEF", .data = container(raw)}));
    }
}

// The undo sends the run's camera JPG to the Trash only while it holds the bytes the run
// wrote: one the user has written to since (at another length or the same one) stays as it is,
// with a sentence.
TEST_F(Unpacking, TheUndoSendsTheCameraJpgAwayOnlyAsTheBytesTheRunWrote) {
    const fs::path scratch = lib.dir / "scratch.jpg";
    const Bytes jpeg = preview_jpeg(scratch, 16, 16, 140);
    fs::remove(scratch);
    Bytes raw = camera_raw("2022:11:30 08:00:00", 300, 62);
    raw.insert(raw.end(), jpeg.begin(), jpeg.end());
    const fs::path loose = dng("loose/c.dng", make_dng({.name = "C.NEF", .data = container(raw)}), false);
    finish("undng_scan_start", Json{{"roots", Json::array()}});
    Bytes same_length = jpeg;
    same_length[same_length.size() / 2] ^= 0x55;
    Bytes longer = jpeg;
    longer.push_back(0);
    const struct {
        const char* what;
        std::optional<Bytes> edited;  // what the user writes to the JPG; none: untouched
    } cases[] = {{"untouched", std::nullopt}, {"edited, same length", same_length}, {"edited, longer", longer}};
    lib.before_act();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto conn = lib.catalog();
        auto params = new_run(conn);
        params.make_jpg = true;
        params.disposition = undng::Disposition::Keep;
        const auto run = undng::recover_run(conn, params, core::make_flag(), core::make_flag(), undng::RunSink{});
        ASSERT_EQ(run.progress.jpgs_written, 1) << core::Json(run.progress).dump();
        const fs::path jpg = row(loose.string(), "jpg_path");
        ASSERT_EQ(read(jpg), jpeg);
        if (c.edited) write(jpg, *c.edited);
        const Json undo = ok("undng_undo_last");
        const std::string errors = undo["errors"].dump();
        if (!c.edited) {
            EXPECT_EQ(undo["removed"], 2) << undo.dump();
            EXPECT_FALSE(fs::exists(jpg));
            continue;
        }
        EXPECT_EQ(undo["removed"], 1) << undo.dump();
        EXPECT_EQ(read(jpg), *c.edited) << "a JPG the user wrote to was sent away";
        EXPECT_NE(errors.find("Orrerium did not send to the Trash " + jpg.string()), std::string::npos) << errors;
        EXPECT_NE(errors.find("Nothing was changed."), std::string::npos) << errors;
    }
}

// A DNG moved aside takes a name nothing stands at and no photo's row holds: a photo whose file
// is away (renamed or moved by hand) still has its name, and a DNG moved in under it would be
// taken for that photo.
TEST_F(Unpacking, ADngMovedAsideNeverTakesANameAFileOrAPhotosRowHolds) {
    enum class Holder { File, PhotoRowWhileItsFileIsAway };
    int seed = 70;
    for (const auto& [holder, what] : {std::pair{Holder::File, "a file stands at the name"},
                                       std::pair{Holder::PhotoRowWhileItsFileIsAway, "a photo's row records the name"}}) {
        SCOPED_TRACE(what);
        ++seed;
        const fs::path move_dir = lib.dir / fmt::format("aside{}", seed);
        const fs::path aside = move_dir / "unDNG Source DNGs";
        const Bytes raw = camera_raw("2024:05:17 10:11:12", 3000, seed);
        const std::string rel = fmt::format("2024/05/m{}.dng", seed);
        const Bytes dng_bytes = make_dng({.name = fmt::format("M{}.CR2", seed), .data = container(raw)});
        const fs::path d = dng(rel, dng_bytes, true);
        const Bytes theirs(500, 'h');
        if (holder == Holder::File) write(aside / d.filename(), theirs);
        else
            lib.exec(fmt::format("INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name) VALUES "
                                 "('{}', 500, '2024-05-17 10:11:12', 2024, 5, '{}', '{}')",
                                 std::string(64, 'f'), (aside / d.filename()).string(), d.filename().string()));
        finish("undng_scan_start", Json{{"roots", Json::array()}});
        lib.before_act();
        {
            auto conn = lib.catalog();
            undng::RecoverParams params = new_run(conn);
            params.disposition = undng::Disposition::Move;
            params.move_dir = move_dir;
            const undng::RunResult r = undng::recover_run(conn, params, core::make_flag(), core::make_flag(), undng::RunSink{});
            ASSERT_EQ(r.progress.dngs_moved, 1) << core::Json(r.progress).dump();
        }
        const fs::path moved = aside / (d.stem().string() + "_0001.dng");
        EXPECT_EQ(row(d.string(), "dng_moved_to"), moved.string());
        ASSERT_TRUE(fs::exists(moved));
        EXPECT_EQ(read(moved), dng_bytes);
        if (holder == Holder::File) EXPECT_EQ(read(aside / d.filename()), theirs);
        else EXPECT_FALSE(fs::exists(aside / d.filename()));
        lib.consistency.checkpoint(root, lib.state.settings_copy());
    }
}

// A DNG the library files outside its own folder (the RAW vault set elsewhere, whose files the
// rows name by their whole path) is a photo of the library all the same, also when the scan
// reaches its folder by another name: its RAW file comes out and waits for the import like any
// other, and the DNG stays the photo, neither sent to the Trash nor moved aside.
TEST_F(Unpacking, ADngTheLibraryFilesOutsideItsFolderStaysThePhotoItIs) {
    const fs::path vault = lib.dir / "RAW vault";
    const fs::path other_name = lib.dir / "the vault by another name";
    fs::create_directories(vault);
    fs::create_directory_symlink(vault, other_name);
    auto s = lib.state.settings_copy();
    s.raw_vault_enabled = true;
    s.raw_vault_dir = vault.string();
    lib.state.replace_settings(s);
    struct Case {
        const char* what;
        undng::Disposition disposition;
        fs::path scanned;  // the folder the scan is given
    };
    uint32_t seed = 610;
    for (const Case& k : {Case{"sent to the Trash", undng::Disposition::Recycle, vault},
                          Case{"moved aside", undng::Disposition::Move, vault},
                          Case{"reached by another name", undng::Disposition::Recycle, other_name / "2022"}}) {
        SCOPED_TRACE(k.what);
        ++seed;
        const Bytes bytes = make_dng({.name = fmt::format("DSC_{}.NEF", seed),
                                      .data = container(camera_raw("2022:11:30 08:00:00", 3000, seed))});
        const fs::path d = vault / "2022" / fmt::format("DSC_{}.dng", seed);
        write(d, bytes);
        lib.exec(fmt::format("INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name) VALUES "
                             "('{}', {}, '2022-11-30 08:00:00', 2022, 11, '{}', '{}')",
                             platform::blake3_hex(bytes), bytes.size(), d.string(), d.filename().string()));
        finish("undng_scan_start", Json{{"roots", Json::array({k.scanned.string()})}});
        // The scan names each DNG by the folder it was given, the names below it after.
        const fs::path scanned_dng = k.scanned == vault ? d : k.scanned / d.filename();
        lib.before_act();
        auto conn = lib.catalog();
        auto params = new_run(conn);
        params.disposition = k.disposition;
        params.move_dir = lib.dir / fmt::format("aside{}", seed);
        params.ticked = std::set<std::string>{scanned_dng.string()};
        const auto run = undng::recover_run(conn, params, core::make_flag(), core::make_flag(), undng::RunSink{});
        EXPECT_EQ(run.progress.recovered, 1) << Json(run.progress).dump();
        EXPECT_EQ(run.progress.dngs_recycled, 0);
        EXPECT_EQ(run.progress.dngs_moved, 0);
        std::string errors;
        for (const auto& e : run.progress.errors) errors += e + "\n";
        EXPECT_NE(errors.find(scanned_dng.string() + ": this DNG is a photo of your library, so it stays where it is"),
                  std::string::npos)
            << errors;
        EXPECT_EQ(read(d), bytes);
        const auto trashed = in_trash();
        EXPECT_EQ(std::find(trashed.begin(), trashed.end(), d), trashed.end());
        EXPECT_EQ(lib.number(fmt::format("SELECT COUNT(*) FROM photos WHERE rel_path='{}'", d.string())), 1);
        // The RAW file waits outside the library for the import, beside the others.
        const fs::path raw_file(row(scanned_dng.string(), "output_path"));
        EXPECT_TRUE(raw_file.string().starts_with(recovered_folder().string() + "/")) << raw_file;
        EXPECT_TRUE(fs::is_regular_file(raw_file));
        EXPECT_TRUE(testing_support::library_is_consistent(root, lib.state.settings_copy()));
    }
}

// A library photo's RAW file, unpacked into the dated folder, takes a name no photo's row
// holds: a photo whose file was moved away by hand keeps its name, and a RAW file placed
// under it would be taken for that photo (its row naming bytes that are not its own, its file
// unable to come back). The RAW file gets the next free name; the photo's file, put back, is
// that photo again.
TEST_F(Unpacking, ARecoveredRawFileNeverTakesTheNameOfAPhotoWhoseFileIsAway) {
    const Bytes raw = camera_raw("2024:05:17 10:11:12", 3000, 81);
    const Bytes dng_bytes = make_dng({.name = "IMG_0081.CR2", .data = container(raw)});
    const fs::path d = dng("2024/05/k81.dng", dng_bytes, true);
    const Bytes theirs = camera_raw("2024:05:17 10:11:12", 3100, 82);
    fs::path held;
    {
        auto conn = lib.catalog();
        const fs::path folder =
            undng::output_folder(conn, lib.state.settings_copy(), root, undng::CaptureDate{2024, 5, 17}, true);
        held = folder / "IMG_0081.CR2";
        write(held, theirs);
        lib.exec(fmt::format("INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name) VALUES "
                             "('{}', {}, '2024-05-17 10:11:12', 2024, 5, '{}', 'IMG_0081.CR2')",
                             platform::blake3_hex(theirs), theirs.size(), held.lexically_relative(root).string()));
        lib.exec(fmt::format("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) SELECT id, 'original_copy', rel_path, "
                             "size FROM photos WHERE rel_path='{}'",
                             held.lexically_relative(root).string()));
    }
    finish("undng_scan_start", Json{{"roots", Json::array()}});
    lib.before_act();
    // The photo's file moved away by hand, its row staying.
    const fs::path away = lib.dir / "away.CR2";
    fs::rename(held, away);
    {
        auto conn = lib.catalog();
        const undng::RunResult r =
            undng::recover_run(conn, new_run(conn), core::make_flag(), core::make_flag(), undng::RunSink{});
        ASSERT_EQ(r.progress.recovered, 1) << core::Json(r.progress).dump();
    }
    const fs::path out(row(d.string(), "output_path"));
    EXPECT_NE(out, held) << "the RAW file took the name the photo's row holds";
    EXPECT_EQ(out.parent_path(), held.parent_path());
    EXPECT_EQ(read(out), raw);
    EXPECT_FALSE(fs::exists(held));
    fs::rename(away, held);
    EXPECT_EQ(read(held), theirs);
    EXPECT_TRUE(testing_support::library_is_consistent(root, lib.state.settings_copy()));
}

// A library photo's DNG moved aside to another drive, and the undo bringing it back, each
// killed when its copy is proven under its staging name and handed to its record: the next
// start removes that copy by the token the move recorded, and the DNG stays where it was
// (the run's disposal, or the undo, taken up again, finishes the move). Nothing is left that
// no record names, and the undo brings the photo back as its DNG.
TEST_F(Unpacking, ADngMoveToAnotherDriveKilledAtItsRecordLeavesOnlyTheRunsOwnCopyWhichTheNextStartRemoves) {
    if (!env.second()) GTEST_SKIP() << env.second_reason();
    const Bytes raw = camera_raw("2024:05:17 10:11:12", 3000, 63);
    const Bytes dng_bytes = make_dng({.name = "D.CR2", .data = container(raw)});
    const fs::path d = dng("2024/05/d.dng", dng_bytes, true);
    finish("undng_scan_start", Json{{"roots", Json::array()}});
    const fs::path aside = *env.second() / "unDNG Source DNGs";
    auto s = lib.state.settings_copy();
    lib.before_act();
    int64_t run_id = 0;
    {
        auto conn = lib.catalog();
        run_id = undng::open_recover_run(conn);
    }
    const auto run_with = [&](catalog::Connection& conn) {
        undng::RecoverParams params;
        params.settings = s;
        params.library_root = root;
        params.destination = recovered_folder();
        params.disposition = undng::Disposition::Move;
        params.move_dir = *env.second();
        params.run_id = run_id;
        return undng::recover_run(conn, params, core::make_flag(), core::make_flag(), undng::RunSink{});
    };

    // The move aside, killed at its copy's record.
    (void)testing_support::killed_at_the_record_then_repaired(root, s, [&](catalog::Connection& conn) {
        (void)run_with(conn);
    });
    EXPECT_EQ(staging_files(aside).size(), 1u) << "the kill left no copy";
    auto conn = lib.catalog();
    (void)undng::settle_interrupted(conn, s, root);
    EXPECT_EQ(staging_files(aside), std::vector<fs::path>{});
    EXPECT_FALSE(fs::exists(aside / "d.dng"));
    EXPECT_EQ(read(d), dng_bytes);
    EXPECT_EQ(row(d.string(), "dng_moved_to"), "");
    EXPECT_EQ(row(d.string(), "dng_move_token"), "");
    // The run taken up again under its id moves it.
    const auto again = run_with(conn);
    EXPECT_EQ(again.progress.dngs_moved, 1) << core::Json(again.progress).dump();
    EXPECT_FALSE(fs::exists(d));
    EXPECT_EQ(read(aside / "d.dng"), dng_bytes);
    EXPECT_EQ(row(d.string(), "dng_move_token"), "");

    // The way back, killed at its copy's record: the copy beside the RAW file's old place in
    // the library goes, and the next start, finding the undo cut short, brings the DNG back
    // from aside and finishes it.
    (void)testing_support::killed_at_the_record_then_repaired(root, s, [&](catalog::Connection& conn) {
        (void)undng::undo_run(conn, s, root);
    });
    EXPECT_EQ(staging_files(d.parent_path()).size(), 1u) << "the kill left no copy";
    const auto settled = undng::settle_interrupted(conn, s, root);
    EXPECT_EQ(staging_files(d.parent_path()), std::vector<fs::path>{});
    EXPECT_EQ(read(d), dng_bytes);
    EXPECT_FALSE(fs::exists(aside / "d.dng"));
    EXPECT_EQ(row(d.string(), "dng_moved_to"), "");
    EXPECT_EQ(row(d.string(), "dng_return_token"), "");
    EXPECT_EQ(lib.text("SELECT rel_path FROM photos WHERE original_name='d.dng'"), "2024/05/d.dng");
    EXPECT_TRUE(std::ranges::any_of(settled.notes, [](const std::string& n) { return n.find("cut short and is finished") != std::string::npos; }))
        << core::Json(settled.notes).dump();
    const Json undo = ok("undng_undo_last");
    EXPECT_EQ(undo["run_id"], 0) << "the undo was not finished: " << undo.dump();
}

// DNG moves and a camera JPG a kill cut short, settled at the next start by what each recorded
// before its file was created: a move is finished when only the run's file stands at its
// destination, taken back (the run's own copy removed) while the DNG still stands where it came
// from, and left as it stands otherwise; a file someone else has at the name is never touched.
TEST(UnpackingSettle, WhatAKillCutShortIsFinishedOrTakenBackByWhatItRecorded) {
    testing_support::TempDir dir;
    const fs::path lib = dir / "library";
    fs::create_directories(lib);
    auto conn = testing_support::fresh_catalog(lib);
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE(undng::ensure_tables(*conn));
    settings::Settings s;
    s.library_root = lib.string();
    const Bytes dng = make_dng({.name = "E.CR2", .data = container(camera_raw("2024:05:17 10:11:12", 500, 71))});
    const std::string dng_hash = platform::blake3_hex(dng);
    const Bytes part(dng.begin(), dng.begin() + static_cast<std::ptrdiff_t>(dng.size() / 2));
    const Bytes theirs = text_bytes("someone else's file", false);
    const std::string token = "0123456789abcdef0123456789abcdef";

    enum class Kind { Aside, Back, Jpg };
    struct Case {
        const char* what;
        Kind kind;
        std::optional<Bytes> at_source, at_destination, staged;  // what the kill left
        bool identity_of_destination;  // the record names the file at the destination
        bool hash_recorded;
        // After the start:
        std::optional<Bytes> source_after, destination_after;
        bool staged_after;
        std::string moved_to_after;  // "source", "destination" or "" (what dng_moved_to names)
    };
    const Case cases[] = {
        {"aside, renamed, not yet recorded", Kind::Aside, {}, dng, {}, true, false, {}, dng, false, "destination"},
        {"aside, copy half staged, DNG in place", Kind::Aside, dng, {}, part, false, true, dng, {}, false, ""},
        {"aside, copy whole staged, DNG gone", Kind::Aside, {}, {}, dng, false, true, {}, dng, false, "destination"},
        {"aside, copy half staged, DNG gone", Kind::Aside, {}, {}, part, false, true, {}, {}, true, "destination"},
        {"aside, copy placed, DNG not yet removed", Kind::Aside, dng, dng, {}, true, true, dng, {}, false, ""},
        {"aside, someone else's file there, DNG in place", Kind::Aside, dng, theirs, {}, false, true, dng, theirs, false,
         ""},
        {"back, renamed, not yet recorded", Kind::Back, {}, dng, {}, true, true, {}, dng, false, ""},
        {"back, copy half staged", Kind::Back, dng, {}, part, false, true, dng, {}, false, "source"},
        {"jpg, someone else's file at its name", Kind::Jpg, {}, theirs, {}, false, true, {}, theirs, false, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path case_dir = dir / fmt::format("case{}", ++n);
        // A move aside goes from the card to the aside folder, the way back the other way.
        const fs::path card = case_dir / "card" / "e.dng", aside = case_dir / "aside" / "e.dng";
        const fs::path source = c.kind == Kind::Back ? aside : card;
        const fs::path destination = c.kind == Kind::Back ? card : c.kind == Kind::Jpg ? case_dir / "E.jpg" : aside;
        fs::create_directories(card.parent_path());
        fs::create_directories(aside.parent_path());
        if (c.at_source) write(source, *c.at_source);
        if (c.at_destination) write(destination, *c.at_destination);
        const fs::path staging = own_file::staging_path(destination, token);
        if (c.staged) write(staging, *c.staged);
        const std::string identity =
            c.identity_of_destination ? own_file::identity_of(destination)->text()
                                      : (c.staged ? own_file::identity_of(staging)->text() : std::string());
        const std::string hash = c.hash_recorded ? dng_hash : std::string();
        auto st = conn->prepare(
            "INSERT INTO undng_scan(path, size, state, output_path, dng_moved_to, dng_move_token, dng_move_identity, "
            "dng_return_token, dng_return_identity, dng_hash, jpg_place, jpg_token, jpg_identity, jpg_hash) VALUES "
            "(?1, ?2, 'recovered', ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
        ASSERT_TRUE(st);
        const bool jpg = c.kind == Kind::Jpg;
        st->bind(1, card.string())
            .bind(2, static_cast<int64_t>(dng.size()))
            .bind(3, (case_dir / "E.CR2").string())
            .bind(4, jpg ? std::string() : aside.string())
            .bind(5, c.kind == Kind::Aside ? token : std::string())
            .bind(6, c.kind == Kind::Aside ? identity : std::string())
            .bind(7, c.kind == Kind::Back ? token : std::string())
            .bind(8, c.kind == Kind::Back ? identity : std::string())
            .bind(9, hash)
            .bind(10, jpg ? destination.string() : std::string())
            .bind(11, jpg ? token : std::string())
            .bind(12, jpg ? identity : std::string())
            .bind(13, jpg ? platform::blake3_hex(dng) : std::string());
        ASSERT_TRUE(st->run());

        const auto report = undng::settle_interrupted(*conn, s, lib);
        const auto bytes_at = [](const fs::path& p) {
            return fs::exists(fs::symlink_status(p)) ? std::optional<Bytes>(read(p)) : std::nullopt;
        };
        EXPECT_EQ(bytes_at(source), c.source_after);
        EXPECT_EQ(bytes_at(destination), c.destination_after);
        EXPECT_EQ(fs::exists(staging), c.staged_after);
        auto q = conn->prepare(
            "SELECT dng_moved_to, dng_move_token, dng_return_token, jpg_place, jpg_path FROM undng_scan WHERE path=?1");
        q->bind(1, card.string());
        ASSERT_TRUE(*q->step());
        const std::string moved_to = q->column_text(0);
        // dng_moved_to names the aside folder's file, whichever way the move went, or nothing.
        EXPECT_EQ(moved_to, c.moved_to_after.empty() ? std::string() : aside.string())
            << fmt::format("{}", fmt::join(report.notes, "\n"));
        // A move left as it stands keeps its record for the next start; a settled one has none.
        const bool left = c.staged_after;
        EXPECT_EQ(q->column_text(1).empty() && q->column_text(2).empty(), !left);
        EXPECT_EQ(q->column_text(3), "");
        EXPECT_EQ(q->column_text(4), "") << "someone else's file was taken as the run's JPG";
        ASSERT_TRUE(conn->exec("DELETE FROM undng_scan"));
    }
}

TEST(UnpackingRunId, APausedRunIsResumedUnderItsOwnId) {
    testing_support::TempDir dir;
    auto conn = testing_support::fresh_catalog(dir.path());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(undng::ensure_tables(*conn));
    ASSERT_TRUE(conn->exec("INSERT INTO undng_scan(path, run_id) VALUES ('/a.dng', 7)"));
    for (const auto& [pref, expected] : std::vector<std::pair<std::string, int64_t>>{
             {"12:recycle", 12}, {"+12:recycle", 12}, {"12:move", 8}, {"0:recycle", 8}, {"x:recycle", 8},
             {"12:recycle ", 8}, {"", 8}, {"-3:recycle", 8}}) {
        SCOPED_TRACE(pref);
        undng::write_pref(*conn, "open_recover_run", pref);
        EXPECT_EQ(undng::open_recover_run(*conn), expected);
    }
}

TEST(UnpackingSizes, TheRoomRuleAndTheMargin) {
    EXPECT_EQ(undng::size_text(512), "512.0 B");
    EXPECT_EQ(undng::size_text(1536), "1.5 KB");
    EXPECT_EQ(undng::size_text(1610612736), "1.5 GB");
    EXPECT_EQ(undng::size_text(int64_t{3} << 40), "3.0 TB");
    EXPECT_EQ(undng::size_text(int64_t{1} << 51), "2048.0 TB");
    EXPECT_EQ(undng::with_margin(1000000), 1020000);
    EXPECT_EQ(undng::with_margin(1e30), INT64_MAX);
    EXPECT_EQ(undng::with_margin(std::nan("")), 0);
}


// An unpacked photo's RAW file moved by something else before the unpack is taken back (a
// reorganise into another folder): the undo finds it where the photo's row names it now, brings
// the DNG back, points the row and the reorganise's undo entry at it and sends the RAW file to
// the Trash. When the photo there is no longer the RAW file the unpack wrote (rewritten since), or
// the catalog cannot be pointed back, the photo stays its RAW file and the DNG is where no row
// needs it: the Trash.
// A vault's move takes its files to the new place while the DNGs an unpacking sent to the Trash
// stay in the old place's Trash, under the old paths: the undo of an unpacking made before the
// move is set aside with the move's other undo entries, saying so and touching nothing, and an
// unpacking made after the move is taken back as ever.
TEST_F(Unpacking, AnUnpackingMadeBeforeTheVaultMovedIsSetAsideWithTheOtherUndo) {
    const Bytes raw_a = camera_raw("2024:05:17 10:11:12", 2000, 5), raw_b = camera_raw("2024:05:18 10:11:12", 2000, 6);
    const Bytes dng_b = make_dng({.name = "B.CR2", .data = container(raw_b)});
    const fs::path a = dng("2024/05/a.dng", make_dng({.name = "A.CR2", .data = container(raw_a)}), true);
    finish("undng_scan_start", Json{{"roots", Json::array()}});
    ASSERT_EQ(finish("undng_recover_start", Json{{"confirm", "DELETE"}})["dngs_recycled"], 1);
    const fs::path out_a_rel = fs::path(row(a.string(), "output_path")).lexically_relative(root);

    const fs::path moved = move_vault_to(lib.dir / "moved");
    const auto catalog_text = [&](const std::string& sql) {
        auto conn = catalog::open_catalog(moved);
        EXPECT_TRUE(conn) << conn.error();
        return conn ? conn->query_text(sql).value_or("<none>") : std::string();
    };

    const Json undo = ok("undng_undo_last");
    EXPECT_EQ(undo["dngs_restored"], 0) << undo.dump();
    EXPECT_EQ(undo["dngs_restore_failed"], 0) << undo.dump();
    EXPECT_EQ(undo["removed"], 0) << undo.dump();
    EXPECT_NE(undo["errors"].dump().find("made before this library moved"), std::string::npos) << undo.dump();
    EXPECT_EQ(read(moved / out_a_rel), raw_a) << "the RAW file stays the photo";
    EXPECT_EQ(catalog_text("SELECT rel_path FROM photos WHERE original_name='A.CR2'"), out_a_rel.generic_string());
    const auto trashed = in_trash();
    EXPECT_EQ(std::count(trashed.begin(), trashed.end(), a), 1) << "the DNG stays in the Trash";

    // An unpacking made at the new place is its own.
    const fs::path b = moved / "2024" / "05" / "b.dng";
    write(b, dng_b);
    {
        auto conn = catalog::open_catalog(moved);
        ASSERT_TRUE(conn) << conn.error();
        ASSERT_TRUE(conn->exec(fmt::format(
            "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name) VALUES ('{}', {}, "
            "'2024-05-18 10:11:12', 2024, 5, '2024/05/b.dng', 'b.dng')",
            platform::blake3_hex(dng_b), dng_b.size())));
    }
    finish("undng_scan_start", Json{{"roots", Json::array()}});
    ASSERT_EQ(finish("undng_recover_start", Json{{"confirm", "DELETE"}})["dngs_recycled"], 1);
    const Json later = ok("undng_undo_last");
    EXPECT_EQ(later["error_count"], 0) << later.dump();
    EXPECT_EQ(later["dngs_restored"], 1) << later.dump();
    EXPECT_EQ(read(b), dng_b);
    EXPECT_EQ(read(moved / out_a_rel), raw_a);
    EXPECT_TRUE(testing_support::library_is_consistent(moved, lib.state.settings_copy()));
}

// A DNG another Orrerium (its data elsewhere) sent to the Trash it uses is not in the Trash this
// one sees: its undo here says whose Trash holds it, keeps the RAW file the photo and keeps the
// run's record of it, so that program's undo still takes it back.
TEST_F(Unpacking, ADngAnotherProgramSentIsLeftToItsUndoAndSaidSo) {
    const Bytes raw_a = camera_raw("2024:05:17 10:11:12", 2000, 5);
    const fs::path a = dng("2024/05/a.dng", make_dng({.name = "A.CR2", .data = container(raw_a)}), true);
    finish("undng_scan_start", Json{{"roots", Json::array()}});
    ASSERT_EQ(finish("undng_recover_start", Json{{"confirm", "DELETE"}})["dngs_recycled"], 1);
    const fs::path out_a = row(a.string(), "output_path");
    // Its Trash, as that program sees it: this one does not.
    const fs::path elsewhere = lib.dir / "their-data";
    lib.exec(fmt::format("UPDATE undng_runs SET data_home='{}'", elsewhere.string()));
    const fs::path theirs = lib.dir / "their-trash";
    fs::create_directories(theirs);
    if (auto listed = platform::trash_list(platform::trash_places()))
        for (const auto& e : *listed)
            if (e.original == a) {
                fs::rename(e.stored, theirs / "a.dng");
                fs::rename(e.info, theirs / "a.dng.trashinfo");
            }
    ASSERT_TRUE(fs::exists(theirs / "a.dng"));

    const Json undo = ok("undng_undo_last");
    EXPECT_EQ(undo["dngs_restored"], 0) << undo.dump();
    EXPECT_EQ(undo["dngs_restore_failed"], 1) << undo.dump();
    const std::string said = undo["errors"].dump();
    EXPECT_NE(said.find("sent to the Trash by Orrerium with its data at " + elsewhere.string()), std::string::npos)
        << said;
    EXPECT_EQ(said.find("emptied"), std::string::npos) << said;
    EXPECT_EQ(read(out_a), raw_a) << "the RAW file stays the photo";
    EXPECT_EQ(row(a.string(), "state"), "recovered");
    EXPECT_EQ(row(a.string(), "dng_recycled"), "1") << "the run still names the DNG for its own program's undo";
    EXPECT_TRUE(testing_support::library_is_consistent(root, lib.state.settings_copy()));
}

// An unpacking paused when the vault moved is not made before the move: what it does once
// taken up again at the new place (its DNGs still in the library then sent to the Trash there)
// is its undo's, and the undo brings every photo back whole.
TEST_F(Unpacking, AnUnpackingPausedAcrossAVaultMoveIsTakenBackWholeAtTheNewPlace) {
    const Bytes raw_a = camera_raw("2024:05:17 10:11:12", 2000, 5), raw_b = camera_raw("2024:05:18 10:11:12", 2000, 6);
    const Bytes dng_a = make_dng({.name = "A.CR2", .data = container(raw_a)});
    const Bytes dng_b = make_dng({.name = "B.CR2", .data = container(raw_b)});
    const fs::path a = dng("2024/05/a.dng", dng_a, true), b = dng("2024/05/b.dng", dng_b, true);
    finish("undng_scan_start", Json{{"roots", Json::array()}});
    int64_t run_id = 0;
    {
        auto conn = lib.catalog();
        auto params = new_run(conn);
        run_id = params.run_id;
        auto stop = core::make_flag(), pause = core::make_flag();
        undng::RunSink sink;
        sink.recorded = [&] { pause->store(true); };
        const auto first = undng::recover_run(conn, params, stop, pause, sink);
        ASSERT_EQ(first.end, undng::RecoverEnd::Paused) << core::Json(first.progress).dump();
    }
    ASSERT_EQ(row(a.string(), "state"), "recovered");
    ASSERT_EQ(row(b.string(), "state"), "found");

    const fs::path moved = move_vault_to(lib.dir / "moved");
    const auto s = lib.state.settings_copy();
    const fs::path new_a = moved / "2024" / "05" / "a.dng", new_b = moved / "2024" / "05" / "b.dng";
    {
        auto conn = catalog::open_catalog(moved);
        ASSERT_TRUE(conn) << conn.error();
        auto params = new_run(*conn, s);
        params.library_root = moved;
        ASSERT_EQ(params.run_id, run_id) << "the paused run is taken up again";
        const auto second = undng::recover_run(*conn, params, core::make_flag(), core::make_flag(), undng::RunSink{});
        ASSERT_EQ(second.end, undng::RecoverEnd::Done) << core::Json(second.progress).dump();
    }
    ASSERT_FALSE(fs::exists(new_a));
    ASSERT_FALSE(fs::exists(new_b));

    const Json undo = ok("undng_undo_last");
    EXPECT_EQ(undo["error_count"], 0) << undo.dump();
    EXPECT_EQ(undo["dngs_restored"], 2) << undo.dump();
    EXPECT_EQ(read(new_a), dng_a);
    EXPECT_EQ(read(new_b), dng_b);
    auto conn = catalog::open_catalog(moved);
    ASSERT_TRUE(conn) << conn.error();
    EXPECT_EQ(conn->query_text("SELECT group_concat(rel_path, ' ') FROM (SELECT rel_path FROM photos ORDER BY rel_path)")
                  .value_or("<none>"),
              std::optional<std::string>("2024/05/a.dng 2024/05/b.dng"));
    EXPECT_TRUE(testing_support::library_is_consistent(moved, lib.state.settings_copy()));
}

// An unpacking still open when the vault moved (a kill right after its disposal had sent every
// DNG to the Trash leaves it open, to be taken up again) is taken back at the new place: each DNG
// it sent before the move is found in the Trash it went to, where its item still says it came
// from the old place, and comes back at its row's place in the moved vault, proven by the bytes
// it held as it left; its RAW file then goes. An item changed in the Trash since is not that DNG:
// it stays there, and its RAW file stays the photo.
TEST_F(Unpacking, AnOpenUnpackingsDngsSentBeforeAVaultMoveComeBackAtTheNewPlace) {
    const Bytes raw_a = camera_raw("2024:05:17 10:11:12", 2000, 15), raw_b = camera_raw("2024:05:18 10:11:12", 2000, 16);
    const Bytes raw_c = camera_raw("2024:05:19 10:11:12", 2000, 17);
    const Bytes dng_a = make_dng({.name = "A.CR2", .data = container(raw_a)});
    const Bytes dng_b = make_dng({.name = "B.CR2", .data = container(raw_b)});
    const Bytes dng_c = make_dng({.name = "C.CR2", .data = container(raw_c)});
    const fs::path a = dng("2024/05/a.dng", dng_a, true);
    dng("2024/05/b.dng", dng_b, true);
    const fs::path c_old = dng("2024/06/c.dng", dng_c, true);
    finish("undng_scan_start", Json{{"roots", Json::array()}});
    ASSERT_EQ(finish("undng_recover_start", Json{{"confirm", "DELETE"}})["dngs_recycled"], 3);
    {
        auto conn = lib.catalog();
        const int64_t run_id = conn.query_int("SELECT MAX(run_id) FROM undng_scan").value().value_or(0);
        undng::write_pref(conn, "open_recover_run", fmt::format("{}:recycle", run_id));
    }
    // c's item in the Trash is another file now.
    fs::path stored_c;
    if (auto listed = platform::trash_list(platform::trash_places()))
        for (const auto& e : *listed)
            if (e.original == c_old) stored_c = e.stored;
    ASSERT_FALSE(stored_c.empty());
    Bytes other_c = dng_c;
    other_c[other_c.size() / 2] ^= 0x5a;
    write(stored_c, other_c);
    lib.setup_done();

    const fs::path moved = move_vault_to(lib.dir / "moved");
    const auto rows = [&](const std::string& sql) {
        auto conn = catalog::open_catalog(moved);
        EXPECT_TRUE(conn) << conn.error();
        return conn ? conn->query_text(sql).value_or(std::nullopt).value_or("<none>") : std::string();
    };
    const auto raw_at = [&](const char* name) {
        return moved / rows(fmt::format("SELECT rel_path FROM photos WHERE original_name='{}'", name));
    };
    const fs::path raw_a_at = raw_at("A.CR2"), raw_b_at = raw_at("B.CR2"), raw_c_at = raw_at("C.CR2");
    ASSERT_EQ(read(raw_a_at), raw_a);

    const Json undo = ok("undng_undo_last");
    EXPECT_EQ(undo["dngs_restored"], 2) << undo.dump();
    EXPECT_EQ(undo["dngs_restore_failed"], 1) << undo.dump();
    EXPECT_EQ(read(moved / "2024" / "05" / "a.dng"), dng_a) << "each DNG is back at its place in the moved vault";
    EXPECT_EQ(read(moved / "2024" / "05" / "b.dng"), dng_b);
    EXPECT_FALSE(fs::exists(raw_a_at)) << "and its RAW file went to the Trash";
    EXPECT_FALSE(fs::exists(raw_b_at));
    EXPECT_FALSE(fs::exists(moved / "2024" / "06" / "c.dng"));
    EXPECT_EQ(read(raw_c_at), raw_c) << "the RAW file of the DNG not found as it left stays the photo";
    EXPECT_EQ(read(stored_c), other_c) << "the changed item stays in the Trash";
    EXPECT_NE(undo["errors"].dump().find("no longer the DNG it sent"), std::string::npos) << undo.dump();
    EXPECT_FALSE(fs::exists(a)) << "nothing is made at the old place";
    EXPECT_EQ(rows("SELECT group_concat(rel_path, ' ') FROM (SELECT rel_path FROM photos ORDER BY rel_path)"),
              "2024/05/a.dng 2024/05/b.dng " + raw_c_at.lexically_relative(moved).generic_string());
    EXPECT_TRUE(testing_support::library_is_consistent(moved, lib.state.settings_copy()));
}

// The same with the vault moved to another drive than the Trash its DNGs went to: no rename
// reaches the new place, so each DNG comes back as a copy proven by the bytes it held as it
// left, and only then does its item leave the Trash, with its entry; a place taken since keeps
// what stands there, and that DNG stays in the Trash. When the catalog will not record a DNG as
// back, its copy goes again and its item stays in the Trash, its RAW file the photo.
class UnpackingAcrossDrives : public Unpacking, public ::testing::WithParamInterface<bool> {};

TEST_P(UnpackingAcrossDrives, AnOpenUnpackingsDngsComeBackToAVaultMovedToAnotherDrive) {
    if (!env.second()) GTEST_SKIP() << env.second_reason();
    const bool refused = GetParam();
    const Bytes raw_a = camera_raw("2024:05:17 10:11:12", 2000, 25), raw_b = camera_raw("2024:05:18 10:11:12", 2000, 26);
    const Bytes dng_a = make_dng({.name = "A.CR2", .data = container(raw_a)});
    const Bytes dng_b = make_dng({.name = "B.CR2", .data = container(raw_b)});
    const fs::path a = dng("2024/05/a.dng", dng_a, true);
    const fs::path b = dng("2024/06/b.dng", dng_b, true);
    finish("undng_scan_start", Json{{"roots", Json::array()}});
    ASSERT_EQ(finish("undng_recover_start", Json{{"confirm", "DELETE"}})["dngs_recycled"], 2);
    {
        auto conn = lib.catalog();
        const int64_t run_id = conn.query_int("SELECT MAX(run_id) FROM undng_scan").value().value_or(0);
        undng::write_pref(conn, "open_recover_run", fmt::format("{}:recycle", run_id));
    }
    std::map<fs::path, platform::TrashEntry> sent;
    for (auto& e : testing_support::trash_entries_from(root)) sent[e.original] = e;
    ASSERT_EQ(sent.size(), 2u);
    lib.setup_done();

    const fs::path moved = move_vault_to(*env.second() / "moved");
    ASSERT_FALSE(library::same_volume(sent.at(a).stored, moved)) << "the test needs the Trash on another drive";
    // b's place is taken at the new place by a file of the user's.
    write(moved / "2024" / "06" / "b.dng", Bytes{'m', 'i', 'n', 'e'});
    const auto rows = [&](const std::string& sql) {
        auto conn = catalog::open_catalog(moved);
        EXPECT_TRUE(conn) << conn.error();
        return conn ? conn->query_text(sql).value_or(std::nullopt).value_or("<none>") : std::string();
    };
    const fs::path raw_a_at = moved / rows("SELECT rel_path FROM photos WHERE original_name='A.CR2'");
    const fs::path raw_b_at = moved / rows("SELECT rel_path FROM photos WHERE original_name='B.CR2'");

    if (refused) {
        auto conn = catalog::open_catalog(moved);
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->exec("CREATE TRIGGER refuse_back BEFORE UPDATE OF dng_recycled ON undng_scan "
                               "BEGIN SELECT RAISE(ABORT, 'the disk is full'); END"));
    }

    const Json undo = ok("undng_undo_last");
    EXPECT_EQ(rows("SELECT COUNT(*) FROM file_intents"), "0") << "no act is left recorded";
    for (const auto& e : fs::directory_iterator(moved / "2024" / "05"))
        EXPECT_FALSE(own_file::is_staging_name(e.path().filename().string())) << e.path();
    EXPECT_FALSE(fs::exists(a)) << "nothing is made at the old place";
    if (refused) {
        EXPECT_EQ(undo["dngs_restored"], 0) << undo.dump();
        EXPECT_NE(undo["errors"].dump().find("the disk is full"), std::string::npos) << undo.dump();
        EXPECT_FALSE(fs::exists(moved / "2024" / "05" / "a.dng")) << "the copy went again";
        EXPECT_EQ(read(sent.at(a).stored), dng_a) << "and the DNG stays in the Trash";
        EXPECT_TRUE(fs::exists(sent.at(a).info));
        EXPECT_EQ(read(raw_a_at), raw_a) << "its RAW file stays the photo";
        fs::remove(moved / "2024" / "06" / "b.dng");
        auto conn = catalog::open_catalog(moved);
        ASSERT_TRUE(conn && conn->exec("DROP TRIGGER refuse_back"));
        EXPECT_TRUE(testing_support::library_is_consistent(moved, lib.state.settings_copy()));
        return;
    }
    EXPECT_EQ(undo["dngs_restored"], 1) << undo.dump();
    EXPECT_EQ(read(moved / "2024" / "05" / "a.dng"), dng_a) << "the DNG is back at its place on the other drive";
    EXPECT_FALSE(fs::exists(sent.at(a).stored)) << "its item left the Trash once its copy was recorded";
    EXPECT_FALSE(fs::exists(sent.at(a).info));
    EXPECT_FALSE(fs::exists(raw_a_at)) << "and its RAW file went to the Trash";
    EXPECT_EQ(read(moved / "2024" / "06" / "b.dng"), (Bytes{'m', 'i', 'n', 'e'})) << "a file standing there stays";
    EXPECT_EQ(read(sent.at(b).stored), dng_b) << "and that DNG stays in the Trash";
    EXPECT_EQ(read(raw_b_at), raw_b) << "its RAW file stays the photo";
    EXPECT_EQ(rows(fmt::format("SELECT dng_recycled FROM undng_scan WHERE path='{}'",
                               (moved / "2024" / "05" / "a.dng").string())),
              "0");
    fs::remove(moved / "2024" / "06" / "b.dng");
    EXPECT_TRUE(testing_support::library_is_consistent(moved, lib.state.settings_copy()));
}

INSTANTIATE_TEST_SUITE_P(Then, UnpackingAcrossDrives, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
    return std::string(info.param ? "TheCatalogRefusesTheDngBack" : "ItsRowFollows");
});

enum class AfterTheMove { Nothing, OtherBytesThere, CatalogRefusesTheDng };
class UnpackingMovedRaw : public Unpacking, public ::testing::WithParamInterface<AfterTheMove> {};

TEST_P(UnpackingMovedRaw, AnUndoFindsARawFileMovedSinceWhereItsRowNamesIt) {
    using Then = AfterTheMove;
    const Then then = GetParam();
    {
        const uint32_t seed = 61;
        const Bytes raw = camera_raw("2024:05:17 10:11:12", 3000, seed);
        const std::string raw_name = fmt::format("IMG_{}.CR2", seed);
        const std::string rel = fmt::format("2024/05/m{}.dng", seed);
        const Bytes dng_bytes = make_dng({.name = raw_name, .data = container(raw)});
        const fs::path a = dng(rel, dng_bytes, true);
        original_copy(lib, rel, dng_bytes.size());
        finish("undng_scan_start", Json{{"roots", Json::array()}});
        const Json run = finish("undng_recover_start", Json{{"confirm", "DELETE"}});
        ASSERT_EQ(run["catalog_repointed"], 1) << run.dump();
        const fs::path out = row(a.string(), "output_path");
        const int64_t id = lib.number("SELECT id FROM photos WHERE original_name='" + raw_name + "'");

        // A reorganise takes the RAW file into another folder, with its own undo entry.
        const std::string moved_rel = "Elsewhere/" + raw_name;
        {
            auto conn = lib.catalog();
            lib.before_act();
            const auto entry = journal::open_journal_entry(conn, "library_restructure", std::nullopt);
            ASSERT_TRUE(entry);
            auto photo = restructure::read_layout_photo(conn, id);
            ASSERT_TRUE(photo);
            restructure::RestructureProgress p;
            restructure::relocate_photo_file(conn, root, *entry, std::nullopt, *photo, out, root / "Elsewhere", p);
            ASSERT_EQ(p.moved, 1u) << p.serialize().dump();
            journal::close_journal_entry(conn, *entry, "Reorganised 1 photo");
        }
        ASSERT_EQ(lib.text(fmt::format("SELECT rel_path FROM photos WHERE id={}", id)), moved_rel);
        const fs::path moved = root / moved_rel;
        std::string standing = testing_support::read_bytes(moved);
        if (then == Then::OtherBytesThere) {
            standing[standing.size() / 2] ^= 0x5a;
            testing_support::restore_file(moved, standing);
            lib.setup_done();
        }
        if (then == Then::CatalogRefusesTheDng)
            lib.exec("CREATE TRIGGER refuse_dng BEFORE UPDATE OF rel_path ON photos WHEN NEW.rel_path LIKE '%.dng' "
                     "BEGIN SELECT RAISE(ABORT, 'the catalog is read-only'); END");

        const Json undo = ok("undng_undo_last");
        if (then == Then::Nothing) {
            EXPECT_EQ(undo["error_count"], 0) << undo.dump();
            EXPECT_EQ(undo["removed"], 1) << undo.dump();
            EXPECT_EQ(read(a), dng_bytes);
            EXPECT_EQ(lib.text(fmt::format("SELECT rel_path FROM photos WHERE id={}", id)), rel);
            EXPECT_EQ(lib.text(fmt::format("SELECT rel_path FROM artifacts WHERE photo_id={} AND tier='original_copy'", id)),
                      rel);
            EXPECT_FALSE(fs::exists(moved));
            EXPECT_FALSE(fs::exists(out));
            EXPECT_EQ(row(a.string(), "state"), "found");
            // The reorganise's entry follows the photo back to its DNG.
            auto item = journal::read_row_json(
                lib.text("SELECT row_json FROM undo_items ORDER BY id DESC LIMIT 1"));
            ASSERT_TRUE(item) << item.error();
            const auto* relocated = std::get_if<journal::RowSnapshot::FileRelocated>(&item->value);
            ASSERT_NE(relocated, nullptr);
            EXPECT_EQ(relocated->to_rel, rel);
        } else {
            EXPECT_EQ(undo["removed"], 0) << undo.dump();
            EXPECT_GE(undo["error_count"], 1) << undo.dump();
            const std::string errors = undo["errors"].dump();
            EXPECT_NE(errors.find(then == Then::OtherBytesThere ? "the photo is no longer the file the unpack wrote"
                                                                 : "the catalog is read-only"),
                      std::string::npos)
                << errors;
            EXPECT_FALSE(fs::exists(a)) << "no row names the DNG, so it is not in the library";
            const auto trash = in_trash();
            EXPECT_NE(std::find(trash.begin(), trash.end(), a), trash.end()) << "the DNG is in the Trash";
            EXPECT_EQ(lib.text(fmt::format("SELECT rel_path FROM photos WHERE id={}", id)), moved_rel);
            EXPECT_EQ(testing_support::read_bytes(moved), standing);
            EXPECT_EQ(row(a.string(), "state"), "recovered");
            if (then == Then::OtherBytesThere) {
                testing_support::restore_file(moved, std::string(raw.begin(), raw.end()));
                lib.setup_done();
            } else {
                lib.exec("DROP TRIGGER refuse_dng");
            }
            // With the RAW file as the unpack wrote it and the catalog writable again, a second
            // undo takes the unpack back.
            const Json again = ok("undng_undo_last");
            EXPECT_EQ(again["error_count"], 0) << again.dump();
            EXPECT_EQ(read(a), dng_bytes);
            EXPECT_EQ(lib.text(fmt::format("SELECT rel_path FROM photos WHERE id={}", id)), rel);
            EXPECT_FALSE(fs::exists(moved));
        }
        EXPECT_TRUE(testing_support::library_is_consistent(root, lib.state.settings_copy()));
    }
}
INSTANTIATE_TEST_SUITE_P(Then, UnpackingMovedRaw,
                         ::testing::Values(AfterTheMove::Nothing, AfterTheMove::OtherBytesThere,
                                           AfterTheMove::CatalogRefusesTheDng),
                         [](const ::testing::TestParamInfo<AfterTheMove>& info) {
                             switch (info.param) {
                                 case AfterTheMove::Nothing: return std::string("MovedAndLeftAlone");
                                 case AfterTheMove::OtherBytesThere: return std::string("RewrittenAtItsNewPlace");
                                 default: return std::string("TheCatalogRefusesToNameTheDngAgain");
                             }
                         });

}  // namespace undng_commands_test
