// Enhancement through the commands, as the photo details panel calls them, with the ×2 RDN
// network installed as the everyday enhancement model: `enhance_start` makes the copy and
// both its rows, `enhance_get` and `enhance_status` report it, a second start skips it,
// `enhance_remove` sends the PNG to the Trash (where trash-list sees it) and deletes both
// rows, and a row that points outside the enhanced folder is refused and kept.
#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <filesystem>
#include <functional>
#include <future>
#include <fstream>
#include <span>

#include <fmt/format.h>

#include "ai/aicatalog.h"
#include "enhance/commands.h"
#include "enhance/copies.h"
#include "enhance/enhancer.h"
#include "enhance/job.h"
#include "imaging/decode.h"
#include "imaging/resample.h"
#include "jobs/gate.h"
#include "library/file_guard.h"
#include "library/move_intent.h"
#include "platform/digest.h"
#include "support/file_substitutes.h"
#include "support/job_fixture.h"
#include "support/sr_model.h"
#include "support/trash_env.h"
#include "umbra/picture.h"

namespace enhance_commands_test {

namespace fs = std::filesystem;
using core::Json;

constexpr const char* kHash = "ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12";
constexpr const char* kRel = ".orrerium/derived/enhanced/ab/"
                             "ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12.swin2sr-classical-x2-int8.png";

std::string digest_of(const std::string& bytes) {
    return platform::blake3_hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// The Trash and the data home come first, so that everything after them sees the test's own.
struct TrashFirst {
    testing_support::TrashEnv trash;
};

struct EnhanceLibrary : TrashFirst, testing_support::JobLibrary {
    fs::path root = dir / "library";
    fs::path models;
    std::unique_ptr<testing_support::JobCommands> page;

    EnhanceLibrary() {
        page = std::make_unique<testing_support::JobCommands>(*this);  // registers every body of the program
        bodies = jobs::program_kind_table();
        install();
        set([](settings::Settings& s) {
            s.ai_enabled = true;
            s.perf_mode = settings::PerfMode::Balanced;
        });
        auto found = aicatalog::models_dir();
        EXPECT_TRUE(found) << (found ? "" : found.error());
        models = found ? *found : fs::path(".");
        testing_support::install_enhancer(models, "swin2sr-classical-x2-int8", testing_support::rdn_models() / "x2.onnx");
        // One 100 × 80 photo, and a video that the job passes over.
        fs::create_directories(root / "2024");
        umbra::Picture p;
        p.width = 100;
        p.height = 80;
        p.layout = umbra::PixelLayout::Rgb8;
        for (uint32_t i = 0; i < 100 * 80; ++i) {
            p.data.push_back(static_cast<uint8_t>(i % 100 * 2));
            p.data.push_back(static_cast<uint8_t>(i / 100 * 3));
            p.data.push_back(140);
        }
        EXPECT_TRUE(imaging::write_png(p, root / "2024/p.png"));
        exec(fmt::format("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, is_video) "
                         "VALUES (7, '{}', 1, '2024-05-01', 2024, 5, '2024/p.png', 'p.png', 0), "
                         "(8, 'ff00', 1, '2024-05-01', 2024, 5, '2024/v.mov', 'v.mov', 1)",
                         kHash));
    }
    ~EnhanceLibrary() { wait_gate_free(); }
    void set(auto change) {
        auto s = state.settings_copy();
        change(s);
        state.replace_settings(s);
    }
    Json call(const std::string& name, Json args = Json::object()) {
        auto a = page->call(name, std::move(args));
        EXPECT_TRUE(a) << name << ": " << (a ? "" : a.error());
        return a ? *a : Json();
    }
    std::string refusal(const std::string& name, Json args = Json::object()) {
        auto a = page->call(name, std::move(args));
        EXPECT_FALSE(a) << name << " answered " << (a ? a->dump() : "");
        return a ? std::string() : a.error();
    }
    int64_t enhance(Json ids) {
        const Json id = call("enhance_start", {{"photoIds", std::move(ids)}});
        wait_gate_free();
        return id.is_number_integer() ? id.get<int64_t>() : -1;
    }
    int64_t rows(const std::string& table) {
        return number(fmt::format("SELECT COUNT(*) FROM {} WHERE photo_id=7{}", table,
                                  table == "artifacts" ? " AND tier='enhanced'" : ""));
    }
    std::string trash_list() {
        const std::string line =
            fmt::format("XDG_DATA_HOME='{}' HOME='{}' trash-list 2>&1", (trash.base() / "home/.local/share").string(),
                        (trash.base() / "home").string());
        std::string out;
        if (FILE* p = ::popen(line.c_str(), "r")) {
            char buf[4096];
            std::size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
            ::pclose(p);
        }
        return out;
    }
};

TEST(EnhanceCommands, AStartMakesTheCopyAndBothRowsAndRemoveSendsItToTheTrash) {
    EnhanceLibrary lib;
    EXPECT_EQ(lib.call("enhance_get", {{"photoId", 7}}), Json());
    const int64_t job = lib.enhance({7, 8, 7});
    ASSERT_GT(job, 0);
    EXPECT_EQ(lib.job_state(job), "done");
    const Json detail = lib.job_result(job);
    EXPECT_EQ(detail["phase"], "enhance");
    EXPECT_EQ(detail["model"], "swin2sr-classical-x2-int8");
    EXPECT_EQ(detail["scale"], 2);
    EXPECT_EQ(detail["device"], "processor");
    EXPECT_EQ(detail["mode"], "balanced");
    EXPECT_EQ(detail["made"], 1);
    EXPECT_EQ(detail["skipped"], 1);  // the second visit of photo 7; the video is dropped
    EXPECT_EQ(detail["errors"], Json::array());
    EXPECT_EQ(detail["current"], "");

    const fs::path copy = lib.root / kRel;
    auto decoded = decode::decode_image(copy);
    ASSERT_TRUE(decoded) << decoded.error().sentence();
    EXPECT_EQ(decoded->width, 200u);
    EXPECT_EQ(decoded->height, 160u);
    EXPECT_FALSE(fs::exists(copy.string() + ".part"));
    EXPECT_EQ(lib.rows("artifacts"), 1);
    EXPECT_EQ(lib.rows("photo_enhancement"), 1);
    EXPECT_EQ(lib.text("SELECT source_sha FROM photo_enhancement WHERE photo_id=7"),
              aicatalog::hash_file(lib.root / "2024/p.png")->blake3);

    const Json got = lib.call("enhance_get", {{"photoId", 7}});
    EXPECT_EQ(got["photo_id"], 7);
    EXPECT_EQ(got["rel_path"], kRel);
    EXPECT_EQ(got["abs_path"], copy.string());
    EXPECT_EQ(got["bytes"], fs::file_size(copy));
    EXPECT_EQ(got["model_name"], "Everyday enhance");
    EXPECT_EQ(got["out_width"], 200);
    EXPECT_EQ(got["file_missing"], false);

    const Json status = lib.call("enhance_status");
    EXPECT_EQ(status["ready"], true);
    EXPECT_EQ(status["reason"], "");
    EXPECT_EQ(status["scale"], 2);
    EXPECT_EQ(status["licence"], "Apache-2.0");
    EXPECT_EQ(status["copies"], 1);
    EXPECT_EQ(status["bytes_on_disk"], fs::file_size(copy));
    EXPECT_EQ(status["max_source_megapixels"], 60);

    const uint64_t size = fs::file_size(copy);
    EXPECT_EQ(lib.call("enhance_remove", {{"photoId", 7}}), size);
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_NE(lib.trash_list().find(" " + copy.string() + "\n"), std::string::npos) << lib.trash_list();
    EXPECT_EQ(lib.rows("artifacts"), 0);
    EXPECT_EQ(lib.rows("photo_enhancement"), 0);
    EXPECT_EQ(lib.call("enhance_remove", {{"photoId", 7}}), 0);  // nothing left to remove
    EXPECT_TRUE(fs::exists(lib.root / "2024/p.png"));
}

TEST(EnhanceCommands, ARowPointingOutsideTheEnhancedFolderIsRefusedAndKept) {
    EnhanceLibrary lib;
    std::ofstream(lib.root / "2024/keep.png") << "the user's own";
    fs::create_directories(lib.root / ".orrerium/derived/enhanced-other");
    std::ofstream(lib.root / ".orrerium/derived/enhanced-other/x.png") << "not a copy";
    for (const std::string rel : {".orrerium/derived/enhanced/ab/../../../../2024/keep.png", "2024/keep.png",
                                  ".orrerium/derived/enhanced-other/x.png"}) {
        lib.exec(fmt::format("INSERT OR REPLACE INTO photo_enhancement(photo_id, model_id, model_version, scale, "
                             "rel_path, bytes, src_width, src_height, out_width, out_height, source_sha) VALUES "
                             "(7, 'swin2sr-classical-x2-int8', 'r', 2, '{}', 14, 1, 1, 2, 2, '')",
                             rel));
        EXPECT_EQ(lib.refusal("enhance_remove", {{"photoId", 7}}),
                  fmt::format("refusing to remove {} — it is not an enhanced copy", (lib.root / rel).string()));
        EXPECT_EQ(lib.rows("photo_enhancement"), 1);
    }
    EXPECT_TRUE(fs::exists(lib.root / "2024/keep.png"));
    EXPECT_TRUE(fs::exists(lib.root / ".orrerium/derived/enhanced-other/x.png"));

    // A copy deleted by hand: both rows go, nothing is sent.
    lib.exec(fmt::format("UPDATE photo_enhancement SET rel_path='{}' WHERE photo_id=7", kRel));
    lib.exec(fmt::format("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES (7, 'enhanced', '{}', 14)", kRel));
    lib.setup_done();
    EXPECT_EQ(lib.call("enhance_get", {{"photoId", 7}})["file_missing"], true);
    EXPECT_EQ(lib.call("enhance_remove", {{"photoId", 7}}), 0);
    EXPECT_EQ(lib.rows("photo_enhancement"), 0);
    EXPECT_EQ(lib.rows("artifacts"), 0);
}

TEST(EnhanceCommands, AnotherFileAtTheCopysPlaceIsNotRemovedAndKeepsTheRows) {
    // An enhanced copy is proven by its place, length and the hash of the bytes its run wrote (a
    // link there never passes for a copy inside the enhanced folder, and is refused before).
    for (const auto& sub : testing_support::file_substitutes()) {
        if (std::string_view(sub.what) == "a link stands there in place of the file") continue;
        SCOPED_TRACE(sub.name);
        EnhanceLibrary lib;
        const fs::path copy = lib.root / kRel;
        const std::string bytes = "an enhanced copy";
        testing_support::write_bytes(copy, bytes);
        lib.exec(fmt::format("INSERT INTO photo_enhancement(photo_id, model_id, model_version, scale, rel_path, bytes, "
                             "src_width, src_height, out_width, out_height, source_sha) VALUES (7, "
                             "'swin2sr-classical-x2-int8', 'r', 2, '{0}', {1}, 1, 1, 2, 2, ''); INSERT INTO "
                             "artifacts(photo_id, tier, rel_path, bytes, content_hash) VALUES (7, 'enhanced', '{0}', "
                             "{1}, '{2}')",
                             kRel, bytes.size(), digest_of(bytes)));
        sub.apply(copy, bytes, lib.dir / "aside.png");
        lib.setup_done();  // the file standing there is the test's own doing
        const bool link = fs::is_symlink(copy);
        const std::string standing = testing_support::read_bytes(copy);
        const std::string why = lib.refusal("enhance_remove", {{"photoId", 7}});
        EXPECT_TRUE(why.starts_with(std::string("Orrerium did not send to the Trash ") + kRel + ": ")) << why;
        EXPECT_NE(why.find(sub.what), std::string::npos) << why;
        EXPECT_EQ(fs::is_symlink(copy), link);
        EXPECT_EQ(testing_support::read_bytes(copy), standing);
        EXPECT_EQ(lib.rows("photo_enhancement"), 1);
        EXPECT_EQ(lib.rows("artifacts"), 1);
        EXPECT_EQ(lib.trash_list().find(copy.string()), std::string::npos);
        testing_support::restore_file(copy, bytes);
    }
}

// Another file of the copy's very length at its name is not the copy the enhance run made: the
// run records the hash of the bytes it wrote, so the remove refuses and the file and both rows
// stay.
TEST(EnhanceCommands, AFileOfTheCopysLengthAtItsNameIsNotTakenForTheCopyTheRunMade) {
    EnhanceLibrary lib;
    const fs::path copy = lib.root / kRel;
    ASSERT_EQ(lib.job_state(lib.enhance({7})), "done");
    const std::string ours = testing_support::read_bytes(copy);
    ASSERT_FALSE(ours.empty());
    EXPECT_EQ(lib.text("SELECT content_hash FROM artifacts WHERE photo_id=7 AND tier='enhanced'"), digest_of(ours));
    std::string stranger = ours;
    for (char& ch : stranger) ch = static_cast<char>(ch ^ 0x20);
    testing_support::write_bytes(copy, stranger);
    lib.setup_done();  // the stranger is the test's own doing
    const std::string why = lib.refusal("enhance_remove", {{"photoId", 7}});
    EXPECT_TRUE(why.starts_with(std::string("Orrerium did not send to the Trash ") + kRel + ": ")) << why;
    EXPECT_NE(why.find("its content is not what the catalog records"), std::string::npos) << why;
    EXPECT_EQ(testing_support::read_bytes(copy), stranger);
    EXPECT_EQ(lib.rows("photo_enhancement"), 1);
    EXPECT_EQ(lib.rows("artifacts"), 1);
    EXPECT_EQ(lib.trash_list().find(copy.string()), std::string::npos);
    testing_support::restore_file(copy, ours);
}

// Without its artifacts row nothing records what the enhance run wrote at the copy's place: the
// enhancement's own record of a length proves nothing, so a file standing there (of that length,
// the copy's bytes or another's) stays with both rows; with nothing there the rows go.
TEST(EnhanceCommands, WithoutItsArtifactsRowNothingAtTheCopysPlaceIsTakenForTheCopy) {
    const struct {
        const char* name;
        const char* standing;  // null: nothing there
    } cases[] = {{"another file of the copy's length", "An enhanced copY"},
                 {"the copy's own bytes", "an enhanced copy"},
                 {"nothing", nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EnhanceLibrary lib;
        const fs::path copy = lib.root / kRel;
        if (c.standing) testing_support::write_bytes(copy, c.standing);
        lib.exec(fmt::format("INSERT INTO photo_enhancement(photo_id, model_id, model_version, scale, rel_path, bytes, "
                             "src_width, src_height, out_width, out_height, source_sha) VALUES (7, "
                             "'swin2sr-classical-x2-int8', 'r', 2, '{}', {}, 1, 1, 2, 2, '')",
                             kRel, std::string_view("an enhanced copy").size()));
        lib.setup_done();  // the file standing there and the missing row are the test's own doing
        if (!c.standing) {
            EXPECT_EQ(lib.call("enhance_remove", {{"photoId", 7}}), 0);
            EXPECT_EQ(lib.rows("photo_enhancement"), 0);
            continue;
        }
        EXPECT_EQ(lib.refusal("enhance_remove", {{"photoId", 7}}),
                  fmt::format("Orrerium did not remove {}: the catalog keeps no record of the enhanced copy's content, "
                              "so nothing proves the file there is the copy Orrerium made. Nothing was changed.",
                              copy.string()));
        EXPECT_EQ(testing_support::read_bytes(copy), c.standing);
        EXPECT_EQ(lib.rows("photo_enhancement"), 1);
        EXPECT_EQ(lib.trash_list().find(copy.string()), std::string::npos);
    }
}

// The copy is made from the photo's own bytes, proven against its row: another picture put at
// the photo's place (or a link there, or other bytes) is never enhanced and recorded as the
// photo's enhanced copy; the photo fails with the guard's sentence and nothing is written.
TEST(EnhanceCommands, AnotherPictureAtThePhotosPlaceIsNeverEnhancedAsThePhoto) {
    struct Case {
        std::string name;
        std::function<void(const fs::path& place, const std::string& bytes, const fs::path& aside)> apply;
        std::string what;
    };
    std::vector<Case> cases{{"another picture", [](const fs::path& place, const std::string&, const fs::path&) {
                                 umbra::Picture q;
                                 q.width = 60;
                                 q.height = 40;
                                 q.layout = umbra::PixelLayout::Rgb8;
                                 q.data.assign(std::size_t{60} * 40 * 3, 200);
                                 fs::remove(place);
                                 EXPECT_TRUE(imaging::write_png(q, place));
                             }, "bytes where the catalog records"}};
    for (const auto& sub : testing_support::file_substitutes()) cases.push_back({sub.name, sub.apply, sub.what});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EnhanceLibrary lib;
        const fs::path place = lib.root / "2024/p.png";
        lib.exec("DELETE FROM photos WHERE id=8");  // the fixture's video has no file
        EXPECT_EQ(lib.call("enhance_get", {{"photoId", 7}}), Json());  // the rows now describe the photo's file
        lib.consistency.opt_out("each case stands another file at the photo's place; the library is checked whole "
                                "once the photo's bytes are back");
        const std::string own = testing_support::read_bytes(place);
        c.apply(place, own, lib.dir / "aside.png");
        const int64_t job = lib.enhance({7});
        ASSERT_GT(job, 0);
        const Json detail = lib.job_result(job);
        EXPECT_EQ(detail.value("made", -1), 0) << detail.dump();
        ASSERT_TRUE(detail.contains("errors")) << detail.dump();
        ASSERT_EQ(detail["errors"].size(), 1u) << detail.dump();
        const std::string error = detail["errors"][0].get<std::string>();
        EXPECT_TRUE(error.starts_with("p.png: Orrerium did not make a picture from ")) << error;
        EXPECT_NE(error.find(c.what), std::string::npos) << error;
        EXPECT_EQ(lib.rows("artifacts"), 0);
        EXPECT_EQ(lib.rows("photo_enhancement"), 0);
        EXPECT_FALSE(fs::exists(lib.root / ".orrerium/derived/enhanced")) << "nothing written";
        testing_support::restore_file(place, own);
        EXPECT_TRUE(testing_support::library_is_consistent(lib.root, lib.state.settings_copy()));
    }
}

TEST(EnhanceCommands, RefusalsAndTheReasonsTheStatusGives) {
    EnhanceLibrary lib;
    EXPECT_EQ(lib.refusal("enhance_start", {{"photoIds", Json::array()}}), "Pick the photos you want enhanced first.");
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM jobs"), 0);

    lib.set([](settings::Settings& s) { s.perf_mode = settings::PerfMode::LowPower; });
    const Json low = lib.call("enhance_status");
    EXPECT_EQ(low["ready"], false);
    EXPECT_TRUE(low["reason"].get<std::string>().starts_with("Enhancing is switched off in Low power mode."));
    EXPECT_EQ(low["model_id"], "");
    EXPECT_EQ(low["scale"], 0);
    const int64_t refused = lib.enhance({7});
    EXPECT_EQ(lib.job_state(refused), "failed");
    EXPECT_FALSE(fs::exists(lib.root / kRel));

    lib.set([](settings::Settings& s) { s.ai_enabled = false; });  // AI off wins over Low power
    EXPECT_TRUE(lib.call("enhance_status")["reason"].get<std::string>().starts_with(
        "Orrerium's AI features are switched off."));

    lib.set([](settings::Settings& s) {
        s.ai_enabled = true;
        s.perf_mode = settings::PerfMode::Maximum;
    });
    // Every photo failing fails the job, with the reasons listed.
    fs::remove(lib.root / "2024/p.png");
    lib.setup_done();
    const int64_t failed = lib.enhance({7});
    EXPECT_EQ(lib.job_state(failed), "failed");
    const Json detail = lib.job_result(failed);
    ASSERT_EQ(detail["errors"].size(), 1u);
    EXPECT_TRUE(detail["errors"][0].get<std::string>().starts_with("p.png: Orrerium did not make a picture from 2024/p.png: "))
        << detail.dump();
    EXPECT_EQ(detail["mode"], "maximum");

    lib.set([](settings::Settings& s) { s.library_root.reset(); });
    EXPECT_EQ(lib.call("enhance_get", {{"photoId", 7}}), Json());
    EXPECT_EQ(lib.refusal("enhance_remove", {{"photoId", 7}}), "no library configured");
    EXPECT_EQ(lib.call("enhance_status")["copies"], 0);
}

TEST(EnhanceCommands, AResumedJobCarriesOnAfterTheCheckpoint) {
    EnhanceLibrary lib;
    // Seven visits of the one photo, five of them handled before the pause: the resumed run
    // makes the copy at the sixth and skips the seventh, counting from 5 to 7.
    const Json params = {{"photo_ids", {7, 7, 7, 7, 7, 7, 7}}, {"store_dir", lib.models.string()}};
    lib.exec(fmt::format("INSERT INTO jobs(id, kind, state, params_json, checkpoint) VALUES (40, 'enhance', 'paused', "
                         "'{}', 5)",
                         params.dump()));
    EXPECT_EQ(lib.call("job_resume", {{"id", 40}}), 40);
    lib.wait_gate_free();
    EXPECT_EQ(lib.job_state(40), "done");
    const Json detail = lib.job_result(40);
    EXPECT_EQ(detail["made"], 1);
    EXPECT_EQ(detail["skipped"], 1);
    EXPECT_EQ(lib.number("SELECT checkpoint FROM jobs WHERE id=40"), 7);
    std::vector<uint64_t> done;
    for (auto& p : lib.host.payloads("job_progress"))
        if (p["job_id"] == 40 && p["state"] == "running" && p["total"] == 7) done.push_back(p["done"].get<uint64_t>());
    ASSERT_FALSE(done.empty());
    EXPECT_EQ(done.front(), 5u);
    EXPECT_EQ(done.back(), 7u);
}

// Stopped dead once the copy stood in place but before it was recorded (the run's thread ends
// right there, as a kill would end it): the file is that run's own by its record, so the next
// launch takes it away and ends the record (nothing is left that no row names), and before any
// launch the next run makes the copy again instead of refusing "already at", and a removal
// takes the leftover away.
TEST(EnhanceCommands, ACopyAStoppedRunNeverRecordedIsTakenAwayNotInTheWay) {
    for (const std::string then : {"made again", "removed", "the next launch"}) {
        SCOPED_TRACE(then);
        EnhanceLibrary lib;
        const fs::path copy = lib.root / kRel;
        enhance::set_enhance_step_hook([](std::string_view step) {
            if (step == "placed") throw std::runtime_error("stopped here");
        });
        (void)lib.enhance({7});
        enhance::set_enhance_step_hook({});
        ASSERT_TRUE(fs::exists(copy));
        EXPECT_EQ(lib.rows("photo_enhancement"), 0);
        EXPECT_EQ(lib.number("SELECT COUNT(*) FROM file_intents WHERE kind='enhanced_copy'"), 1) << "recorded first";
        const uint64_t left = fs::file_size(copy);
        if (then == "the next launch") {
            auto conn = lib.catalog();
            const auto report = move_intent::recover(conn, move_intent::launch_roots(conn, lib.root, lib.state.settings_copy()));
            EXPECT_EQ(report.stuck, 0) << fmt::format("{}", fmt::join(report.notes, "; "));
            EXPECT_FALSE(fs::exists(copy));
            EXPECT_EQ(lib.number("SELECT COUNT(*) FROM file_intents"), 0);
            EXPECT_EQ(lib.call("enhance_get", {{"photoId", 7}}), Json());
        } else {
            // Before any launch the open record is that run's own doing, settled by what comes next.
            lib.setup_done();
        }
        if (then == "removed") {
            EXPECT_EQ(lib.call("enhance_remove", {{"photoId", 7}}), left);
            EXPECT_FALSE(fs::exists(copy));
            EXPECT_FALSE(fs::exists(copy.parent_path()) && !fs::is_empty(copy.parent_path()));
        } else {
            const int64_t job = lib.enhance({7});
            EXPECT_EQ(lib.job_state(job), "done");
            EXPECT_EQ(lib.job_result(job)["made"], 1);
            EXPECT_EQ(lib.job_result(job)["errors"], Json::array());
            EXPECT_EQ(lib.rows("photo_enhancement"), 1);
            EXPECT_EQ(lib.number("SELECT bytes FROM photo_enhancement WHERE photo_id=7"),
                      static_cast<int64_t>(fs::file_size(copy)));
        }
        EXPECT_EQ(lib.number("SELECT COUNT(*) FROM enhance_claims"), 0);
        EXPECT_EQ(lib.number("SELECT COUNT(*) FROM file_intents"), 0);
    }
}

// The copy's folder is made, checked and held before the picture is encoded. Renamed away
// meanwhile (here `derived`, above the copy's own folder) and a link to a folder outside the
// library or another folder put at its path, it must not lead the copy out of the library, nor
// leave it where no row would find it: the photo fails with why, nothing of the copy stays, and
// once the folder is back the photo is enhanced as ever.
TEST(EnhanceCommands, AFolderSwappedBeforeTheCopyIsWrittenLeavesNoCopyOutsideNorAside) {
    for (const bool link : {true, false}) {
        SCOPED_TRACE(link ? "a link to a folder outside the library" : "another folder made at its path");
        EnhanceLibrary lib;
        const fs::path derived = lib.root / ".orrerium/derived";
        const fs::path aside = lib.root / ".orrerium/derived-aside";
        const fs::path elsewhere = lib.dir / "elsewhere";
        fs::create_directories(elsewhere / "enhanced/ab");
        enhance::set_enhance_step_hook([&](std::string_view step) {
            if (step != "claiming") return;
            fs::rename(derived, aside);
            if (link) fs::create_directory_symlink(elsewhere, derived);
            else fs::create_directories(derived / "enhanced/ab");
        });
        const int64_t job = lib.enhance({7});
        enhance::set_enhance_step_hook({});
        const Json detail = lib.job_result(job);
        EXPECT_EQ(detail["made"], 0) << detail.dump();
        ASSERT_EQ(detail["errors"].size(), 1u) << detail.dump();
        EXPECT_EQ(detail["errors"][0],
                  fmt::format("p.png: the folder of the enhanced copy, {}, was moved while the copy was being written, "
                              "so the copy was thrown away. Nothing else was changed.",
                              (lib.root / kRel).parent_path().string()));
        for (const fs::path& where : {elsewhere, aside, derived})
            for (const auto& e : fs::recursive_directory_iterator(where))
                EXPECT_FALSE(e.is_regular_file()) << e.path() << " was left by the run";
        EXPECT_EQ(lib.rows("photo_enhancement"), 0);
        EXPECT_EQ(lib.rows("artifacts"), 0);
        EXPECT_EQ(lib.number("SELECT COUNT(*) FROM file_intents"), 0);
        // The neighbour puts the folder back: the photo is enhanced, and its copy goes, as ever.
        fs::remove_all(derived);
        fs::rename(aside, derived);
        lib.setup_done();  // the folder put back is the neighbour's doing
        EXPECT_EQ(lib.job_result(lib.enhance({7}))["made"], 1);
        const fs::path copy = lib.root / kRel;
        ASSERT_TRUE(fs::is_regular_file(copy));
        const uint64_t size = fs::file_size(copy);
        EXPECT_EQ(lib.call("enhance_remove", {{"photoId", 7}}), size);
        EXPECT_FALSE(fs::exists(copy));
    }
}

TEST(EnhanceCommands, ARemovalCutShortIsFinishedOrTakenBackAtTheNextLaunch) {
    // Cut between the Trash and the rows, or before the send: the launch reads which from the
    // disk. Gone from its place, the copy's rows go; still there, the copy keeps them.
    for (const bool sent : {true, false}) {
        SCOPED_TRACE(sent ? "killed after the copy went to the Trash" : "killed before the copy was sent");
        EnhanceLibrary lib;
        const fs::path copy = lib.root / kRel;
        ASSERT_EQ(lib.job_state(lib.enhance({7})), "done");
        ASSERT_TRUE(fs::exists(copy));
        const std::string bytes = [&] {
            std::ifstream in(copy, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), {});
        }();
        if (sent) {
            enhance::observe_copy_sent([] { throw std::runtime_error("killed here"); });
            EXPECT_FALSE(lib.page->call("enhance_remove", {{"photoId", 7}}));
            enhance::observe_copy_sent({});
            EXPECT_FALSE(fs::exists(copy));
            EXPECT_NE(lib.trash_list().find(" " + copy.string() + "\n"), std::string::npos) << lib.trash_list();
        } else {
            auto conn = lib.catalog();
            auto row = file_guard::read_artifact(conn, 7, "enhanced");
            ASSERT_TRUE(row);
            ASSERT_TRUE(enhance::record_copy_removal(conn, *row));
        }
        EXPECT_EQ(lib.number("SELECT COUNT(*) FROM file_intents WHERE kind='enhanced_copy_removal'"), 1)
            << "recorded before the copy went";

        auto conn = lib.catalog();
        const auto report = move_intent::recover(conn, move_intent::launch_roots(conn, lib.root, lib.state.settings_copy()));
        EXPECT_EQ(report.stuck, 0) << fmt::format("{}", fmt::join(report.notes, "; "));
        EXPECT_EQ(lib.number("SELECT COUNT(*) FROM file_intents"), 0);
        if (sent) {
            EXPECT_EQ(lib.rows("photo_enhancement"), 0);
            EXPECT_EQ(lib.rows("artifacts"), 0);
            EXPECT_EQ(lib.call("enhance_get", {{"photoId", 7}}), Json());
        } else {
            EXPECT_EQ(lib.rows("photo_enhancement"), 1);
            EXPECT_EQ(lib.rows("artifacts"), 1);
            EXPECT_EQ(digest_of(bytes), aicatalog::hash_file(copy)->blake3);
            EXPECT_EQ(lib.call("enhance_get", {{"photoId", 7}})["file_missing"], false);
        }
        EXPECT_TRUE(fs::exists(lib.root / "2024/p.png"));
    }
}

// The removal of an enhanced copy waits for work that holds the work gate: beside a running
// enhance job that has just placed the copy and not yet recorded it, the removal would take
// that copy away under the job (and the job then record a copy that is gone); beside other
// work it would act on files that work may be moving. Refused with the sentence naming the
// work, it touches nothing, and once the gate is free the same removal goes ahead.
TEST(EnhanceCommands, TheRemovalWaitsForWorkThatHoldsTheGate) {
    EnhanceLibrary lib;
    const fs::path copy = lib.root / kRel;
    {
        std::promise<void> reached, go;
        auto resume = go.get_future().share();
        bool met = false;
        enhance::set_enhance_step_hook([&](std::string_view step) {
            if (step != "placed" || met) return;
            met = true;
            reached.set_value();
            resume.wait();
        });
        const Json id = lib.call("enhance_start", {{"photoIds", {7}}});
        reached.get_future().wait();
        EXPECT_TRUE(fs::exists(copy));
        EXPECT_EQ(lib.refusal("enhance_remove", {{"photoId", 7}}),
                  "Making enhanced copies of the photos you picked is running \u2014 pause or finish it on the AI page "
                  "first.");
        EXPECT_TRUE(fs::exists(copy)) << "the running job's copy stays";
        go.set_value();
        lib.wait_gate_free();
        enhance::set_enhance_step_hook({});
        ASSERT_TRUE(id.is_number_integer());
        EXPECT_EQ(lib.job_state(id.get<int64_t>()), "done");
        EXPECT_EQ(lib.job_result(id.get<int64_t>())["made"], 1);
    }
    ASSERT_TRUE(fs::exists(copy));
    EXPECT_EQ(lib.rows("artifacts"), 1);
    EXPECT_EQ(lib.rows("photo_enhancement"), 1);
    const uint64_t size = fs::file_size(copy);
    {
        auto held = jobs::enter_work_gate(lib.state, jobs::GateHolder{"restructure", "Reorganising your library", "Layout"});
        ASSERT_TRUE(held) << held.error();
        EXPECT_EQ(lib.refusal("enhance_remove", {{"photoId", 7}}),
                  "Reorganising your library is running \u2014 pause or finish it on the Layout page first.");
        EXPECT_TRUE(fs::exists(copy));
        EXPECT_EQ(lib.rows("artifacts"), 1);
        EXPECT_EQ(lib.rows("photo_enhancement"), 1);
        EXPECT_EQ(lib.number("SELECT COUNT(*) FROM file_intents"), 0);
        EXPECT_TRUE(lib.state.work_gate->load()) << "the refusal took nothing from the holder";
    }
    EXPECT_EQ(lib.call("enhance_remove", {{"photoId", 7}}), size);
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_EQ(lib.rows("artifacts"), 0);
    EXPECT_EQ(lib.rows("photo_enhancement"), 0);
    EXPECT_FALSE(lib.state.work_gate->load());
}

TEST(EnhanceCommands, HostileArgumentsAreRefusedBeforeAnythingStarts) {
    EnhanceLibrary lib;
    for (const Json& ids : {Json("7"), Json::array({"7; DROP TABLE photos"}), Json::array({1.5}), Json::object()})
        EXPECT_TRUE(lib.refusal("enhance_start", {{"photoIds", ids}}).starts_with("invalid args `photoIds`")) << ids.dump();
    EXPECT_TRUE(lib.refusal("enhance_remove", {{"photoId", "../../etc"}}).starts_with("invalid args `photoId`"));
    EXPECT_TRUE(lib.refusal("enhance_get", {{"photoId", Json::array()}}).starts_with("invalid args `photoId`"));
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM jobs"), 0);
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photos"), 2);
}

}  // namespace enhance_commands_test
