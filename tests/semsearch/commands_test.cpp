// Semantic search through the commands, as the page calls them, on a library of coloured
// photos and the colour search model run by the inference helper: indexing fills
// photo_embedding, counts a missing file as unreadable, pauses and carries on from its
// checkpoint without reading written photos again; "red" finds the red photos first; similar
// photos gives look-alikes and same-subject photos; the status answers each case; and
// choosing or removing a model lets the opened encoders go.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "ai/aicatalog.h"
#include "ai/airuntime.h"
#include "imaging/lookalike_index.h"
#include "jobs/gate.h"
#include "semsearch/encoders.h"
#include "semsearch/search.h"
#include "support/gate_wait.h"
#include "platform/digest.h"
#include "support/held_read.h"
#include "support/job_fixture.h"
#include "support/file_fixtures.h"
#include "support/library_consistency.h"
#include "support/photo_fixtures.h"
#include "support/search_model.h"
#include "support/vault_env.h"

namespace semsearch_commands_test {

namespace fs = std::filesystem;
using core::Json;
using testing_support::install_colour_model;
using testing_support::JobCommands;
using testing_support::JobLibrary;

// The SQL in store, store_range and several tests spells this id out again, so a change here has
// to be made in those strings too.
constexpr std::string_view kInt8 = "clip-vit-b32-int8";
// Rows count for the installed model only when their model_version equals this text. Tests that
// want a row to be passed over store it under 'an-older-revision' instead.
constexpr const char* kRevision = "d15189d7028b43f1d3e65039190477f6af591c2a";
// Compared word for word in three places: the refusal to start indexing, the reason of a search
// that is not ready, and the detail of the status.
constexpr const char* kAiOff =
    "Orrerium's AI features are switched off. Nothing is downloaded, nothing is loaded, and nothing runs. Turn them on "
    "in Settings when you want them — every other part of the app is unaffected either way.";
// Expected from the same three places as kAiOff, once the model's files are gone.
constexpr const char* kNoModel =
    "No AI search model is installed, so there is nothing to index with. Go to the AI page and install one — Orrerium "
    "will tell you how big it is before it downloads anything.";
// The status carries this note in each state the tests look at, also when AI is off or no library
// is open.
constexpr const char* kSpeedNote =
    "How long indexing takes has not been measured on this computer, so Orrerium does not estimate it. The progress "
    "bar counts real photos as they are finished, and you can pause it at any time and carry on later from where it "
    "stopped.";

// Copies the floats as they lie in memory, four bytes each, so 512 numbers give 2048 bytes. The
// result matches the 'f32le' label only where the machine itself is little-endian.
std::vector<std::byte> blob_of(const std::vector<float>& v) {
    std::vector<std::byte> out(v.size() * 4);
    std::memcpy(out.data(), v.data(), out.size());
    return out;
}

// The data home comes first, so that everything after it sees the test's own.
struct HomeFirst {
    testing_support::TempHome home;
};

// The order of the bases matters: HomeFirst is built before JobLibrary, and the members after
// both. The constructor leaves a library with AI switched on and the colour model installed, but
// no photos; each test adds its own rows.
struct SearchLibrary : HomeFirst, JobLibrary {
    fs::path root = dir / "library";
    fs::path models = home.data_home() / "models";
    // Declared last, so it is destroyed before the other members and before the JobLibrary it was
    // built on.
    std::unique_ptr<JobCommands> page;

    SearchLibrary() {

        consistency.opt_out("indexing writes rows only; the tests' rows stand for made-up files");
        page = std::make_unique<JobCommands>(*this);  // registers every body of the program
        // Read after the page exists, because building the page is what registers the bodies.
        bodies = jobs::program_kind_table();
        install();
        auto s = state.settings_copy();
        s.ai_enabled = true;
        state.replace_settings(s);
        // The opened encoders and the look-alike index belong to the process, not to this fixture.
        // Both are cleared so that nothing left by an earlier test in the same process answers for
        // this library.
        semsearch::forget_encoders();
        lookalike_index::reset_index(lookalike_index::process_index());
        install_colour_model(models, kInt8);
    }
    // A test that stops at a failed ASSERT can leave its job running. Waiting for the gate first
    // keeps that job from using the encoders or the index while they are cleared, and the members
    // while they are destroyed.
    ~SearchLibrary() {
        wait_gate_free();
        semsearch::forget_encoders();
        lookalike_index::reset_index(lookalike_index::process_index());
    }
    // Copies the settings, lets the caller change the copy and puts it back whole, so fields the
    // caller leaves alone keep their values.
    void set(auto change) {
        auto s = state.settings_copy();
        change(s);
        state.replace_settings(s);
    }

    // A photo of mostly one colour (soft waves of light over it), with its row.
    void add(int64_t id, const std::string& name, std::array<uint8_t, 3> rgb, std::optional<uint64_t> phash = {},
             bool video = false) {
        fs::create_directories(root / "2024");
        // Black is the sign for "row only": add(7, "missing.jpg", {0, 0, 0}) writes no file, which
        // is how the tests make a missing photo. A video gets no file whatever its colour.
        if (!video && rgb != std::array<uint8_t, 3>{0, 0, 0}) photo_fixtures::waves_jpeg(root / "2024" / name, 64, 48, rgb);
        // The hash is just the id as 64 hex digits, so it is unique per photo. The phash is stored
        // as a signed number with the same 64 bits, so a value with its top bit set goes in as
        // negative. Names are put into the SQL as they are and must not contain a single quote.
        exec(fmt::format("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, is_video, "
                         "phash) VALUES ({0}, '{0:064x}', 1, '2024-05-01 10:00:00', 2024, 5, '2024/{1}', '{1}', {2}, {3})",
                         id, name, video ? 1 : 0, phash ? std::to_string(static_cast<int64_t>(*phash)) : "NULL"));
        describe(id, name);
    }
    // The photo's row describes the file at its place (the index reads only a file its row proves).
    void describe(int64_t id, const std::string& name) {
        // Without a file the row keeps the made-up values it was inserted with.
        if (!fs::is_regular_file(root / "2024" / name)) return;
        auto c = catalog();
        testing_support::describe_file(c, id, file_fixtures::read(root / "2024" / name));
    }
    // A stored vector for a photo, as the index job writes it.
    void store(int64_t id, const std::vector<float>& v, const std::string& revision = kRevision, int64_t dim = -1,
               std::size_t trim = 0) {
        auto c = catalog();
        // OR REPLACE lets a test store a vector for a photo that already has one without the
        // insert failing on the earlier row.
        auto st = c.prepare("INSERT OR REPLACE INTO photo_embedding(photo_id, model_id, model_version, dim, dtype, vec) "
                            "VALUES (?1, 'clip-vit-b32-int8', ?2, ?3, 'f32le', ?4)");
        ASSERT_TRUE(st) << st.error();
        auto bytes = blob_of(v);
        // Shortens the blob but not dim: a trim of 1 leaves 2047 bytes under a width of 512. The
        // trim must not be larger than the blob, since the subtraction is unsigned.
        bytes.resize(bytes.size() - trim);
        // A negative dim means the vector's real length. Passing 384 with 512 floats makes a row
        // whose stated width and blob disagree.
        st->bind(1, id).bind(2, revision).bind(3, dim < 0 ? static_cast<int64_t>(v.size()) : dim).bind_blob(4, bytes);
        ASSERT_TRUE(st->run());
    }
    // Photos `from` … `to` without files, in one statement.
    void many(int64_t from, int64_t to) {
        // Both ends are included, so many(1, 600) makes 600 rows named p1.jpg to p600.jpg. The
        // first row is produced before the bound is tested, so `from` must not be above `to`.
        // These photos have no phash and can't be look-alikes.
        exec(fmt::format("WITH RECURSIVE n(i) AS (SELECT {} UNION ALL SELECT i+1 FROM n WHERE i<{}) "
                         "INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) "
                         "SELECT i, printf('%064x', i), 1, '2024-05-01', 2024, 5, '2024/p'||i||'.jpg', 'p'||i||'.jpg' "
                         "FROM n",
                         from, to));
    }
    // The same stored vector for every photo of ids `from` … `to`, in one statement.
    void store_range(int64_t from, int64_t to, const std::vector<float>& v) {
        auto c = catalog();
        // Selects from photos, so ids without a row there are skipped and the photos must be added
        // first. dtype is not named here and takes the column's default.
        auto st = c.prepare("INSERT OR REPLACE INTO photo_embedding(photo_id, model_id, model_version, dim, vec) "
                            "SELECT id, 'clip-vit-b32-int8', ?1, ?2, ?3 FROM photos WHERE id BETWEEN ?4 AND ?5");
        ASSERT_TRUE(st) << st.error();
        st->bind(1, kRevision).bind(2, static_cast<int64_t>(v.size())).bind_blob(3, blob_of(v)).bind(4, from).bind(5, to);
        ASSERT_TRUE(st->run());
    }
    // A refused command fails the test but does not stop it: the caller gets a null Json, and the
    // error text is added to the failure message.
    Json call(const std::string& name, Json args = Json::object()) {
        auto a = page->call(name, std::move(args));
        EXPECT_TRUE(a) << name << ": " << (a ? "" : a.error());
        return a ? *a : Json();
    }
    // The reverse of call: an answer is the failure, and then the text returned is empty.
    std::string refusal(const std::string& name, Json args = Json::object()) {
        auto a = page->call(name, std::move(args));
        EXPECT_FALSE(a) << name << " answered " << (a ? a->dump() : "");
        return a ? std::string() : a.error();
    }
    // Starts indexing and waits for the job to end.
    int64_t index() {
        const Json id = call("semantic_index_start");
        // The command answers with the job's id while the job may still be running. Its state and
        // counts are final only once the gate is free again.
        wait_gate_free();
        // A refused start leaves a null Json, which becomes -1; callers test for an id above 0.
        return id.is_number_integer() ? id.get<int64_t>() : -1;
    }
    // The last report of the running job.
    Json last_report(int64_t job) {
        // Goes through the job_progress events sent to the page and keeps the latest one marked
        // "running", so the closing event is passed over. The result is null when no such event
        // was sent.
        Json last;
        for (auto& p : host.payloads("job_progress"))
            if (p["job_id"] == job && p["state"] == "running") last = p;
        return last;
    }
    // Reads the detail kept in the job's row, which stays after the job has ended, whereas
    // last_report reads the events.
    Json progress(int64_t job) { return Json::parse(text(fmt::format("SELECT progress_json FROM jobs WHERE id={}", job))); }
    std::vector<int64_t> embedded() {
        std::vector<int64_t> out;
        auto c = catalog();
        // Lists rows of whatever model or revision, sorted by id so that tests can compare the
        // whole list.
        auto st = c.prepare("SELECT photo_id FROM photo_embedding ORDER BY photo_id");
        while (st && *st->step()) out.push_back(st->column_int(0));
        return out;
    }
    // Keeps the order of the answer, best match first. Use it only on a "ready" answer; a
    // "not_ready" one has just an outcome, a reason and a can_fix.
    std::vector<int64_t> hit_ids(const Json& answer) {
        std::vector<int64_t> out;
        for (const auto& h : answer["result"]["hits"]) out.push_back(h["photo_id"].get<int64_t>());
        return out;
    }
    // Uses the process's own slot of opened encoders, the one the page's commands empty, so two
    // calls in a row give the same object. The model id must be in the catalogue, as the lookup is
    // dereferenced unchecked.
    semsearch::SharedEncoders encoders() {
        auto e = semsearch::cached_encoders(models, *aicatalog::find_model(kInt8));
        EXPECT_TRUE(e) << (e ? "" : e.error());
        return e ? *e : nullptr;
    }
};

// Seven rows give six photos to index, since the video is left out: five with files, and one
// without that has to be counted rather than end the job.
TEST(SemanticSearch, IndexingFillsEmbeddingsAndRedFindsTheRedPhotosFirst) {
    SearchLibrary lib;
    lib.add(1, "red.jpg", {230, 20, 30});
    lib.add(2, "blue.jpg", {20, 30, 230});
    lib.add(3, "green.jpg", {20, 220, 40});
    lib.add(4, "crimson.jpg", {160, 10, 25});
    lib.add(5, "orange.jpg", {240, 120, 10});
    lib.add(6, "clip.mov", {0, 0, 0}, std::nullopt, true);
    lib.add(7, "missing.jpg", {0, 0, 0});

    // The model is installed here but no vector is stored yet, so the search explains itself
    // instead of giving an empty list of hits.
    Json before = lib.call("semantic_search_photos", {{"query", "red"}});
    EXPECT_EQ(before["result"], Json({{"outcome", "not_ready"},
                                      {"reason", "“Everyday search” is installed, but none of your photos have been read "
                                                 "by it yet, so there is nothing to match against."},
                                      {"can_fix", "Start indexing on the AI page."}}));
    EXPECT_EQ(before["items"], Json::array());

    const int64_t job = lib.index();
    ASSERT_GT(job, 0);
    EXPECT_EQ(lib.job_state(job), "done");
    const Json detail = lib.progress(job);
    EXPECT_EQ(detail["phase"], "semantic_index");
    EXPECT_EQ(detail["model"], "clip-vit-b32-int8");
    EXPECT_EQ(detail["model_version"], kRevision);
    EXPECT_EQ(detail["device"], "processor");
    EXPECT_EQ(detail["indexed"], 5);
    EXPECT_EQ(detail["unreadable"], 1);
    // A photo that could not be read has been tried, so it no longer counts as remaining.
    EXPECT_EQ(detail["remaining"], 0);
    EXPECT_EQ(detail["errors"], Json::array({"missing.jpg: Orrerium did not read 2024/missing.jpg: the file is no longer there. Nothing was changed."}));
    EXPECT_GE(detail["workers"].get<int64_t>(), 1);
    EXPECT_EQ(lib.embedded(), (std::vector<int64_t>{1, 2, 3, 4, 5}));
    // DISTINCT folds the five rows into one text only if all agree on model, revision, width, type
    // and blob length; one odd row would add a second entry. 512 floats of 4 bytes make the 2048.
    EXPECT_EQ(lib.text("SELECT group_concat(DISTINCT model_id||'/'||model_version||'/'||dim||'/'||dtype||'/'||length(vec)) "
                       "FROM photo_embedding"),
              fmt::format("clip-vit-b32-int8/{}/512/f32le/2048", kRevision));
    EXPECT_EQ(lib.finals(job).size(), 1u);
    // The progress bar counts failures as finished work: 5 read and 1 unreadable make 6. The video
    // is in neither number.
    EXPECT_EQ(lib.last_report(job)["done"], 6);
    EXPECT_EQ(lib.last_report(job)["total"], 6);

    // Outer spaces, capitals and filler words around the colour must not change what is found.
    Json found = lib.call("semantic_search_photos", {{"query", "  a RED one "}});
    const Json& result = found["result"];
    ASSERT_EQ(result["outcome"], "ready") << found.dump();
    const auto ids = lib.hit_ids(found);
    ASSERT_EQ(ids.size(), 5u);
    // Red and crimson are compared as a set, because either may score higher; orange after them is
    // fixed.
    EXPECT_EQ(std::set<int64_t>(ids.begin(), ids.begin() + 2), (std::set<int64_t>{1, 4})) << "the two red photos first";
    EXPECT_EQ(ids[2], 5) << "then orange";
    EXPECT_GT(result["hits"][0]["score"].get<double>(), 0.97);
    EXPECT_LT(result["hits"][4]["score"].get<double>(), 0.15);
    EXPECT_EQ(result["model_id"], "clip-vit-b32-int8");
    EXPECT_EQ(result["model_name"], "Everyday search");
    EXPECT_EQ(result["compared"], 5);
    // Six photos less the five compared leaves the missing one. The video is not counted as
    // waiting.
    EXPECT_EQ(result["not_yet_indexed"], 1);
    ASSERT_EQ(found["items"].size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(found["items"][i]["id"], ids[i]) << "tiles in the order of the hits";
    // Follows whichever red photo came first, to show that each tile carries its own photo's data
    // and not just the right id.
    EXPECT_EQ(found["items"][0]["name"], ids[0] == 1 ? "red.jpg" : "crimson.jpg");

    EXPECT_EQ(lib.hit_ids(lib.call("semantic_search_photos", {{"query", "blue"}, {"limit", 1}})), std::vector<int64_t>{2});
    // A limit of 0 is raised to 1, so one hit still comes back.
    EXPECT_EQ(lib.hit_ids(lib.call("semantic_search_photos", {{"query", "green"}, {"limit", 0}})), std::vector<int64_t>{3});

    // A photo deleted after it was indexed takes its embedding with it.
    lib.exec("DELETE FROM photos WHERE id=3");
    EXPECT_EQ(lib.embedded(), (std::vector<int64_t>{1, 2, 4, 5}));

    // Indexing again reads only what has no embedding: the missing photo, still unreadable.
    const int64_t again = lib.index();
    EXPECT_EQ(lib.job_state(again), "done");
    // The counts belong to this run alone; the four photos that already have vectors are not
    // counted again.
    EXPECT_EQ(lib.progress(again)["indexed"], 0);
    EXPECT_EQ(lib.progress(again)["unreadable"], 1);
}

// A photo whose file (or the thumbnail read in its place) is not the one its row means when the
// index reads it gets no embedding: not another photo's, which would make the two "similar" to
// each other. The job names it and says why; with its own file back it is read as itself.
TEST(SemanticSearch, AFileThatIsNotThePhotosOwnGivesItNoEmbedding) {
    // Three ways of putting a wrong picture in place: another photo's bytes under the same name, a
    // symbolic link to another photo, and another picture in place of the stored thumbnail.
    enum class Swap { OtherBytes, Link, Thumbnail };
    for (const Swap swap : {Swap::OtherBytes, Swap::Link, Swap::Thumbnail}) {
        SCOPED_TRACE(swap == Swap::OtherBytes ? "other bytes" : swap == Swap::Link ? "a link" : "its thumbnail");
        // A new library for each round, so no row, file or opened encoder carries over from the
        // round before.
        SearchLibrary lib;
        lib.add(1, "red.jpg", {230, 20, 30});
        lib.add(3, "green.jpg", {20, 220, 40});
        const fs::path red = lib.root / "2024/red.jpg", green = lib.root / "2024/green.jpg";
        const fs::path thumb = lib.root / ".orrerium/thumbs/ab/red.jpg";
        // victim is the path whose content is replaced, stranger the picture put there.
        fs::path victim = red, stranger = green;
        if (swap == Swap::Thumbnail) {
            // A thumbnail large enough for the model is read instead of the photo's file.
            fs::create_directories(thumb.parent_path());
            photo_fixtures::waves_jpeg(thumb, 360, 240, {230, 20, 30});
            // Size and hash are taken from the thumbnail just written, so the row proves that file
            // and no longer fits once the file is swapped.
            lib.exec(fmt::format("INSERT INTO artifacts(photo_id, tier, rel_path, bytes, content_hash) VALUES "
                                 "(1, 'thumb', '.orrerium/thumbs/ab/red.jpg', {}, '{}')",
                                 fs::file_size(thumb), *platform::blake3_file(thumb)));
            // The same 360 by 240 pixels as the real thumbnail, so the dimensions do not tell the
            // two apart. It lies outside the library folder, where it adds no unexpected file.
            photo_fixtures::waves_jpeg(lib.dir / "green-thumb.jpg", 360, 240, {20, 220, 40});
            victim = thumb;
            stranger = lib.dir / "green-thumb.jpg";
        }
        // Checked before the swap, so that a refusal later on can only come from the swap.
        ASSERT_TRUE(testing_support::library_is_consistent(lib.root, lib.state.settings_copy()));
        const std::string bytes = file_fixtures::read(victim);
        // Both ways of putting the stranger in place need a free path: create_symlink and this
        // form of copy_file fail when the target exists.
        fs::remove(victim);
        if (swap == Swap::Link) fs::create_symlink(stranger, victim);
        else fs::copy_file(stranger, victim);

        const int64_t job = lib.index();
        ASSERT_GT(job, 0);
        EXPECT_EQ(lib.job_state(job), "done");
        const Json detail = lib.progress(job);
        EXPECT_EQ(detail["indexed"], 1);
        EXPECT_EQ(detail["unreadable"], 1);
        ASSERT_EQ(detail["errors"].size(), 1u) << detail.dump();
        const std::string said = detail["errors"][0].get<std::string>();
        // The message names the file that was really read, so in the thumbnail round it shows the
        // thumbnail's path, though the sentence still opens with the photo's name.
        const std::string shown = swap == Swap::Thumbnail ? ".orrerium/thumbs/ab/red.jpg" : "2024/red.jpg";
        // Searching backwards from position 0 matches only at the start. The reason after the
        // colon differs between the three swaps and is left open.
        EXPECT_EQ(said.rfind("red.jpg: Orrerium did not read " + shown + ": ", 0), 0u) << said;
        EXPECT_EQ(lib.embedded(), std::vector<int64_t>{3}) << "no embedding of another picture for photo 1";

        // Needed above all after the link round: writing to the path while the link is still there
        // would go through it and overwrite green.jpg.
        fs::remove(victim);
        file_fixtures::write(victim, bytes);
        EXPECT_TRUE(testing_support::library_is_consistent(lib.root, lib.state.settings_copy()));
        const int64_t again = lib.index();
        // Only photo 1 lacks a vector by now, so one photo is read; green is not read again.
        EXPECT_EQ(lib.progress(again)["indexed"], 1);
        EXPECT_EQ(lib.embedded(), (std::vector<int64_t>{1, 3}));
    }
}

// The read of photo 3 is held until the pause has been raised, so the pause surely arrives in the
// middle of the run and not by luck of timing.
TEST(SemanticSearch, APauseDuringABatchKeepsWhatWasWrittenAndResumeReadsOnlyTheRest) {
    SearchLibrary lib;
    for (int64_t id = 1; id <= 12; ++id) lib.add(id, fmt::format("p{}.jpg", id), {static_cast<uint8_t>(20 * id), 90, 200});
    // Reading photo 3 waits until the test has raised the pause.
    testing_support::HeldRead hold("2024/p3.jpg");

    // Starts the job directly, because index() would wait for the gate while the job waits for the
    // held read, and neither would go on.
    const Json started = lib.call("semantic_index_start");
    ASSERT_TRUE(started.is_number_integer());
    const int64_t job = started.get<int64_t>();
    ASSERT_TRUE(hold.wait_for_reader()) << "the job never came to photo 3";
    lib.call("job_pause");
    // Released only after the pause is raised, and before the wait below, which could not end
    // while the read is held.
    hold.release();
    lib.wait_gate_free();
    ASSERT_EQ(lib.job_state(job), "paused");

    const auto written = lib.embedded();
    // How many photos were written before the pause depends on how the job batches its work, so
    // only the bounds are checked.
    EXPECT_GE(written.size(), 1u);
    EXPECT_LT(written.size(), 12u) << "the pause ended the run before the end";
    const Json paused = lib.progress(job);
    EXPECT_EQ(paused["indexed"], written.size());
    EXPECT_EQ(paused["remaining"], 12 - written.size());
    // The files of the photos already read are taken away: reading one again would fail.
    for (const int64_t id : written) fs::remove(lib.root / "2024" / fmt::format("p{}.jpg", id));

    // Resuming carries on the same job and answers with the same id, not with a new one.
    const Json resumed = lib.call("job_resume", {{"id", job}});
    EXPECT_EQ(resumed, job);
    lib.wait_gate_free();
    EXPECT_EQ(lib.job_state(job), "done");
    const Json done = lib.progress(job);
    EXPECT_EQ(done["unreadable"], 0) << done.dump();
    // After a resume, indexed starts again at zero: with 4 photos written before the pause it
    // would end at 8, not 12.
    EXPECT_EQ(done["indexed"], 12 - written.size());
    EXPECT_EQ(done["remaining"], 0);
    EXPECT_EQ(lib.embedded().size(), 12u);
    // The checkpoint is the id of the last photo dealt with, not a count; here the two agree
    // because the ids run from 1 to 12.
    EXPECT_EQ(lib.number(fmt::format("SELECT checkpoint FROM jobs WHERE id={}", job)), 12);
}

// Builds by hand the state a pause can leave behind, so that the checkpoint and the stored vectors
// disagree in a known way.
TEST(SemanticSearch, AResumedJobCarriesOnAfterItsCheckpoint) {
    SearchLibrary lib;
    for (int64_t id = 1; id <= 8; ++id) lib.add(id, fmt::format("p{}.jpg", id), {200, 30, static_cast<uint8_t>(20 * id)});
    // Photos 1–4 were a finished batch (photo 2 failed in it); photo 6 was written by the batch
    // that a pause cut short, and its file is gone since.
    fs::remove(lib.root / "2024" / "p2.jpg");
    auto e = lib.encoders();
    ASSERT_TRUE(e);
    // A phrase's vector has the right width and is easy to get. For photo 6 only the presence of a
    // row matters, not what it says.
    auto vector = semsearch::embed_query(*e, "red");
    ASSERT_TRUE(vector);
    lib.store(6, *vector);
    fs::remove(lib.root / "2024" / "p6.jpg");
    // The doubled braces come out as single ones, giving a JSON object. The folder's path goes
    // into both the JSON and the SQL as it is, so it must not contain quotes or backslashes.
    lib.exec(fmt::format("INSERT INTO jobs(id, kind, state, params_json, checkpoint) VALUES (40, 'semantic_index', "
                         "'paused', '{{\"store_dir\":\"{}\"}}', 4)",
                         lib.models.string()));

    EXPECT_EQ(lib.call("job_resume", {{"id", 40}}), 40);
    lib.wait_gate_free();
    EXPECT_EQ(lib.job_state(40), "done");
    const Json detail = lib.progress(40);
    // Photos 5, 7 and 8. Photo 6 already has a vector, so its missing file is not noticed.
    EXPECT_EQ(detail["indexed"], 3);
    EXPECT_EQ(detail["unreadable"], 0);
    // Photos 1, 3 and 4 stay without vectors: a resumed job trusts its checkpoint and does not
    // look behind it.
    EXPECT_EQ(lib.embedded(), (std::vector<int64_t>{5, 6, 7, 8}));
    EXPECT_EQ(lib.last_report(40)["done"], 7) << "the four photos behind the checkpoint count as done";
    // Four behind the checkpoint and three read make 7 of the 8 photos; photo 6 appears in neither
    // done nor total.
    EXPECT_EQ(lib.last_report(40)["total"], 7);

    // A new job starts from nothing and tries the photos behind that checkpoint again.
    const int64_t fresh = lib.index();
    EXPECT_EQ(lib.job_state(fresh), "done");
    // Photos 1, 3 and 4 are read now, and photo 2, whose file is gone, is the unreadable one.
    EXPECT_EQ(lib.progress(fresh)["indexed"], 3);
    EXPECT_EQ(lib.progress(fresh)["unreadable"], 1);
    EXPECT_EQ(lib.progress(fresh)["errors"], Json::array({"p2.jpg: Orrerium did not read 2024/p2.jpg: the file is no longer there. Nothing was changed."}));
}

// The list of sentences stops at 50 while the count goes on to 60, so the job's row does not grow
// with each failure.
TEST(SemanticSearch, SixtyFailuresKeepFiftySentences) {
    SearchLibrary lib;
    for (int64_t id = 1; id <= 60; ++id) lib.add(id, fmt::format("gone{}.jpg", id), {0, 0, 0});
    const int64_t job = lib.index();
    EXPECT_EQ(lib.job_state(job), "done") << "a run in which every photo failed still ends done";
    const Json detail = lib.progress(job);
    EXPECT_EQ(detail["unreadable"], 60);
    EXPECT_EQ(detail["errors"].size(), 50u);
    // The first failure is still in front, so a full list keeps its early entries instead of
    // dropping them for later ones.
    EXPECT_EQ(detail["errors"][0], "gone1.jpg: Orrerium did not read 2024/gone1.jpg: the file is no longer there. Nothing was changed.");
}

TEST(SemanticSearch, StartingIndexingRefusesWithTheFirstReasonAndWritesNothing) {
    SearchLibrary lib;
    lib.add(1, "red.jpg", {230, 20, 30});
    // Run after each refusal: a start that is refused must not leave a job row behind.
    auto no_jobs = [&] { EXPECT_EQ(lib.number("SELECT COUNT(*) FROM jobs"), 0); };

    lib.set([](settings::Settings& s) { s.ai_enabled = false; });
    EXPECT_EQ(lib.refusal("semantic_index_start"), kAiOff);
    lib.set([](settings::Settings& s) { s.ai_enabled = true; });
    no_jobs();

    // A model that cannot be opened is refused before any job starts.
    install_colour_model(lib.models, kInt8,
                         {{"text.onnx", testing_support::colour_encoders() / "variants" / "text_other_input.onnx"}});
    // The files are all there, so this sentence comes from opening them; that happens before a job
    // row is written.
    EXPECT_TRUE(lib.refusal("semantic_index_start").starts_with("This model file has no phrase input Orrerium recognises."));
    no_jobs();
    // Puts the working model back, so that the next refusal can come only from the work gate.
    install_colour_model(lib.models, kInt8);

    // Another job holds the work gate: the machinery's own refusal.
    {
        // The gate is held until the end of this block. Only the presence of a refusal is checked,
        // since its words belong to the job machinery.
        auto gate = jobs::enter_work_gate(lib.state, {"import_plan", "Importing your photos", "Import"});
        ASSERT_TRUE(gate) << gate.error();
        EXPECT_FALSE(lib.refusal("semantic_index_start").empty());
    }
    no_jobs();

    fs::remove_all(lib.models);
    EXPECT_EQ(lib.refusal("semantic_index_start"), kNoModel);
    no_jobs();
}

// One photo for each kind of stored row, good and unusable, so that a change in what the ranking
// accepts shows up in the list of ids.
TEST(SemanticSearch, ARankingKeepsTheBestAndPassesOverRowsItCannotUse) {
    SearchLibrary lib;
    auto e = lib.encoders();
    ASSERT_TRUE(e);
    auto red = semsearch::embed_query(*e, "red");
    auto blue = semsearch::embed_query(*e, "blue");
    ASSERT_TRUE(red && blue);
    std::vector<float> half(512);
    // Red and blue are nearly at right angles, so dividing their sum by √2 gives a vector of about
    // length 1. Its score against red is then about 1/√2, or 0.71, clearly between the red photos
    // and the blue one.
    for (std::size_t i = 0; i < 512; ++i) half[i] = ((*red)[i] + (*blue)[i]) / std::sqrt(2.0f);
    for (int64_t id = 1; id <= 9; ++id) lib.add(id, fmt::format("p{}.jpg", id), {1, 1, 1});
    lib.store(1, *blue);
    lib.store(2, half);
    lib.store(3, *red);
    lib.store(4, *red);                               // equal to 3: read after it
    lib.store(5, *red, kRevision, 384);               // another width
    lib.store(6, *red, kRevision, -1, 1);             // a byte short
    lib.store(7, *red, "an-older-revision");          // another revision: invisible
    {
        // store can only shorten a blob, so this row is written by hand. 2051 bytes hold 512 whole
        // floats and 3 bytes over, and the row is used. The 2047 bytes of photo 6 hold only 511
        // floats, and that row is passed over.
        std::vector<float> longer = *red;
        auto c = lib.catalog();
        auto st = c.prepare("INSERT INTO photo_embedding(photo_id, model_id, model_version, dim, vec) "
                            "VALUES (8, 'clip-vit-b32-int8', ?1, 512, ?2)");
        auto bytes = blob_of(longer);
        bytes.insert(bytes.end(), {std::byte{1}, std::byte{2}, std::byte{3}});  // a remainder under four bytes
        st->bind(1, kRevision).bind_blob(2, bytes);
        ASSERT_TRUE(st->run());
    }
    lib.store(99, *red);  // a photo that is not in the library

    auto conn = lib.catalog();
    auto ranked = semsearch::rank_embeddings(conn, *e, "red", 120);
    ASSERT_TRUE(ranked) << ranked.error();
    std::vector<int64_t> ids;
    for (const auto& h : ranked->hits) ids.push_back(h.photo_id);
    // Photos 3, 4 and 8 have the same vector and so the same score; ties stay in the order the
    // rows are read. The mixed vector comes next and blue last.
    EXPECT_EQ(ids, (std::vector<int64_t>{3, 4, 8, 2, 1}));
    EXPECT_EQ(ranked->compared, 5u);
    // Nine photos less the five compared: 5, 6 and 7 have rows that cannot be used, and 9 has
    // none. The row for id 99 counts nowhere, as no such photo exists.
    EXPECT_EQ(ranked->not_yet_indexed, 4u);
    EXPECT_NEAR(ranked->hits[3].score, std::sqrt(0.5f), 0.01);

    // Full: a later equal score does not push out an earlier one.
    auto two = semsearch::rank_embeddings(conn, *e, "red", 2);
    ASSERT_TRUE(two);
    ASSERT_EQ(two->hits.size(), 2u);
    EXPECT_EQ(two->hits[0].photo_id, 3);
    // Photo 8 scores the same as 3 and 4 but is read when both places are taken, so it is left
    // out.
    EXPECT_EQ(two->hits[1].photo_id, 4);

    // Scores go to the page in their shortest form; one that is not a number goes as null.
    EXPECT_EQ(semsearch::score_json(0.99f).dump(), "0.99");
    // Widened to a double, 0.99f would print as 0.9900000095367432, which is why the scores have a
    // writer of their own. JSON has no way to write a NaN, hence the null.
    EXPECT_EQ(semsearch::score_json(std::nanf("")).dump(), "null");
    // The key puts -0.0 below 0.0, which an ordinary float comparison calls equal, so sorting by
    // it gives one definite order.
    EXPECT_LT(semsearch::total_order_key(-1.0f), semsearch::total_order_key(-0.0f));
    EXPECT_LT(semsearch::total_order_key(-0.0f), semsearch::total_order_key(0.0f));
    EXPECT_LT(semsearch::total_order_key(1.0f), semsearch::total_order_key(INFINITY));
}

TEST(SemanticSearch, SearchLimitsAndArgumentsAsThePageSendsThem) {
    SearchLibrary lib;
    auto e = lib.encoders();
    ASSERT_TRUE(e);
    auto red = semsearch::embed_query(*e, "red");
    ASSERT_TRUE(red);
    lib.many(1, 600);
    // Every photo gets the same vector, so only the limit decides how many hits come back; 600 is
    // more than the largest number allowed.
    lib.store_range(1, 600, *red);
    struct Case {
        Json limit;
        std::size_t hits;
    };
    // Without a limit 120 hits come back; 0 is raised to 1, 7 is taken as it is, and 10000 is cut
    // to 500.
    const Case cases[] = {{nullptr, 120}, {0, 1}, {7, 7}, {10000, 500}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit.dump());
        Json args{{"query", "red"}};
        // A null in the table means the argument is left out altogether. An explicit null is sent
        // separately below and must give the same 120.
        if (!c.limit.is_null()) args["limit"] = c.limit;
        const Json answer = lib.call("semantic_search_photos", args);
        EXPECT_EQ(answer["result"]["hits"].size(), c.hits);
        EXPECT_EQ(answer["items"].size(), c.hits);
    }
    EXPECT_EQ(lib.call("semantic_search_photos", {{"query", "red"}, {"limit", nullptr}})["result"]["hits"].size(), 120u);

    // Arguments of the wrong kind are refused as errors, not answered with "not_ready": a negative
    // or fractional limit, a limit sent as text, a query that is a number, and no query at all.
    for (const Json& bad : {Json{{"query", "red"}, {"limit", -1}}, Json{{"query", "red"}, {"limit", 2.5}},
                            Json{{"query", 5}}, Json::object(), Json{{"query", "red"}, {"limit", "10"}}}) {
        SCOPED_TRACE(bad.dump());
        EXPECT_FALSE(lib.refusal("semantic_search_photos", bad).empty());
    }
    // Whatever is typed is only ever words: quotes, markers, a long text, other scripts.
    for (const std::string& typed : {std::string("red'); DROP TABLE photos;--"), std::string("<|endoftext|> red"),
                                     std::string(100000, 'r'), std::string("红色的花 🌹 red")}) {
        const Json answer = lib.call("semantic_search_photos", {{"query", typed}, {"limit", 3}});
        // Only the outcome matters here. The answer is cut to 300 characters so that a failure
        // does not print a huge text.
        EXPECT_EQ(answer["result"]["outcome"], "ready") << answer.dump().substr(0, 300);
    }
    // The typed SQL was treated as words: the table still has all its rows.
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photos"), 600);
}

// Each step removes the reason before it and brings up the next one, so the steps depend on their
// order.
TEST(SemanticSearch, SearchIsNotReadyWithTheFirstReasonThatApplies) {
    SearchLibrary lib;
    lib.add(1, "red.jpg", {230, 20, 30});
    const auto result = [&](Json args) { return lib.call("semantic_search_photos", std::move(args))["result"]; };
    // Builds the whole expected answer, so a key too many fails the comparison as well as a wrong
    // sentence.
    const auto not_ready = [](std::string reason, std::string can_fix) {
        return Json{{"outcome", "not_ready"}, {"reason", std::move(reason)}, {"can_fix", std::move(can_fix)}};
    };

    // Spaces only: answered before anything else, even with AI features off.
    lib.set([](settings::Settings& s) { s.ai_enabled = false; });
    // The query holds a space, a tab and the wide space U+3000. AI is off at this point, so
    // getting this sentence and not kAiOff proves that the empty phrase is looked at first.
    const Json spaces = not_ready("Type what you are looking for — “a red bicycle in the snow”, “my dog on the beach”.", "");
    EXPECT_EQ(result({{"query", " \t\u3000 "}}), spaces);
    EXPECT_EQ(result({{"query", "red"}}), not_ready(kAiOff, "Turn on AI features on the AI page."));
    lib.set([](settings::Settings& s) {
        s.ai_enabled = true;
        s.library_root.reset();
    });
    EXPECT_EQ(result({{"query", "red"}}),
              not_ready("No library is open, so there is nothing to search.", "Choose a library folder in Settings."));
    lib.set([&](settings::Settings& s) { s.library_root = lib.root.string(); });

    // Vectors of another revision only: as good as none.
    lib.store(1, std::vector<float>(512, 0.04f), "an-older-revision");
    // An empty can_fix or another step would mean the old vector had been counted; the reason
    // itself is compared in the first test.
    EXPECT_EQ(result({{"query", "red"}})["can_fix"], "Start indexing on the AI page.");

    // A phrase model of the wrong width: the search's own sentence, nothing to fix.
    lib.store(1, std::vector<float>(512, 0.04f));
    // Photo 1 has a vector of the current revision by now, so the search gets past "none read yet"
    // and runs the phrase model, whose 768 numbers do not fit the expected 512.
    install_colour_model(lib.models, kInt8,
                         {{"text.onnx", testing_support::colour_encoders() / "variants" / "text_wide.onnx"}});
    // Installing here only exchanges files. The opened encoders have to be dropped by hand, or the
    // search could go on with ones opened from the earlier files.
    semsearch::forget_encoders();
    EXPECT_EQ(result({{"query", "red"}}),
              not_ready("“Everyday search” produced a 768-number result where Orrerium expected 512. The download is a "
                        "different build than this version of Orrerium knows how to read, and nothing has been stored.",
                        ""));
    // Files that are all there but do not open: install it again.
    install_colour_model(lib.models, kInt8,
                         {{"text.onnx", testing_support::colour_encoders() / "variants" / "text_other_input.onnx"}});
    semsearch::forget_encoders();
    const Json broken = result({{"query", "red"}});
    EXPECT_TRUE(broken["reason"].get<std::string>().starts_with("This model file has no phrase input")) << broken.dump();
    // The advice differs from the case of a missing file below: these files are present, so the
    // model counts as installed and has to be replaced.
    EXPECT_EQ(broken["can_fix"], "Install the model again on the AI page.");
    // A file missing: the model no longer counts as installed.
    fs::remove(lib.models / std::string(kInt8) / "vision.onnx");
    EXPECT_EQ(result({{"query", "red"}}), not_ready(kNoModel, "Install a search model on the AI page."));

    // No engine on this computer: its own sentence.
    airuntime::set_helper_command(airuntime::HelperCommand{"node", lib.dir / "no-such-helper.js"});
    // What the probe found is remembered, so it has to be forgotten both after the helper is
    // changed and after it is put back.
    airuntime::forget_probe();
    const Json engineless = result({{"query", "red"}});
    // The helper command belongs to the process. It is put back before the checks, so a failing
    // one cannot leave later tests without an engine.
    airuntime::set_helper_command(std::nullopt);
    airuntime::forget_probe();
    EXPECT_EQ(engineless["outcome"], "not_ready");
    EXPECT_FALSE(engineless["reason"].get<std::string>().empty());
    // The model is still missing its vision.onnx here, yet no install is advised, so the engine is
    // asked about before the model.
    EXPECT_EQ(engineless["can_fix"], "");
}

// Calls search_status directly with each combination of AI, engine and catalogue, then goes
// through the command once to see that it passes on the real ones.
TEST(SemanticSearch, TheStatusSaysWhatSearchCanDoAndWhatToDoAboutIt) {
    SearchLibrary lib;
    auto conn = lib.catalog();
    // No connection means no library is open. The engine's sentence is made up, so that it can be
    // recognised when the status hands it back unchanged.
    const auto status = [&](bool ai, bool engine, bool with_catalog) {
        return semsearch::to_json(
            semsearch::search_status(ai, engine, "the engine's own sentence", with_catalog ? &conn : nullptr, lib.models));
    };
    // model is only a flag: any text that is not empty means the status should name the search
    // model.
    const auto expect = [&](const Json& got, bool ready, std::string model, uint64_t eligible, uint64_t indexed,
                            std::string detail, std::string can_fix) {
        const bool named = !model.empty();
        // remaining is held at 0 when there are more rows than photos; with 1200 eligible and 1201
        // indexed the unsigned difference would otherwise wrap round to a huge number.
        EXPECT_EQ(got, Json({{"ready", ready},
                             {"model_id", named ? "clip-vit-b32-int8" : ""},
                             {"model_name", named ? "Everyday search" : ""},
                             {"eligible", eligible},
                             {"indexed", indexed},
                             {"remaining", eligible > indexed ? eligible - indexed : 0},
                             {"detail", detail},
                             {"can_fix", can_fix},
                             {"speed_note", kSpeedNote}}));
    };
    lib.add(1, "clip.mov", {0, 0, 0}, std::nullopt, true);
    lib.store(1, std::vector<float>(512, 0.04f));
    expect(status(false, true, true), false, "", 0, 0, kAiOff, "Turn on AI features on the AI page.");
    expect(status(true, false, true), false, "", 0, 0, "the engine's own sentence", "");
    expect(status(true, true, false), false, "m", 0, 0, "No library is open, so there is nothing to search.",
           "Choose a library folder in Settings.");
    // The video is not a photo to search, so eligible is 0, but its stored row is counted: 1
    // indexed.
    expect(status(true, true, true), false, "m", 0, 1, "There are no photos in this library to search yet.", "");

    lib.many(2, 1201);
    // Moves the video's row to another revision, so indexed falls from 1 to 0 while the 1200 new
    // photos become eligible.
    lib.exec("UPDATE photo_embedding SET model_version='an-older-revision'");
    expect(status(true, true, true), false, "m", 1200, 0,
           "“Everyday search” is installed, but none of your 1200 photos have been read by it yet, so searching by "
           "description would find nothing.",
           "Start indexing from the AI page.");
    // Ids 2 to 301 are 300 photos. One number of four bytes is enough for a row here, because the
    // status counts rows by model and revision and does not look at their width.
    lib.exec(fmt::format("INSERT INTO photo_embedding(photo_id, model_id, model_version, dim, vec) SELECT id, "
                         "'clip-vit-b32-int8', '{}', 1, x'00000000' FROM photos WHERE id BETWEEN 2 AND 301",
                         kRevision));
    expect(status(true, true, true), true, "m", 1200, 300,
           "300 of 1200 photos have been read by “Everyday search”. Searching works now and covers those; the other "
           "900 will join as indexing continues.",
           "");
    // More rows than photos (the video's row counts too): nothing remains.
    lib.exec(fmt::format("INSERT OR REPLACE INTO photo_embedding(photo_id, model_id, model_version, dim, vec) SELECT id, "
                         "'clip-vit-b32-int8', '{}', 1, x'00000000' FROM photos",
                         kRevision));
    // The 1200 photos and the video all have rows now, so indexed is 1201, while the sentence
    // speaks of the 1200 photos.
    expect(status(true, true, true), true, "m", 1200, 1201,
           "All 1200 photos have been read by “Everyday search”. Searching covers your whole library.", "");

    // The command itself: the engine runs here, the library is the settings' own.
    expect(lib.call("semantic_status"), true, "m", 1200, 1201,
           "All 1200 photos have been read by “Everyday search”. Searching covers your whole library.", "");
    fs::remove_all(lib.models);
    expect(lib.call("semantic_status"), false, "", 0, 0, kNoModel, "Install a search model on the AI page.");
}

// Look-alikes come from the phash and same-subject photos from the stored vectors. The rows are
// chosen so that each photo meets both tests, one of them or neither.
TEST(SimilarPhotos, LookAlikesAndPhotosOfTheSameSubject) {
    SearchLibrary lib;
    // Likeness is the share of the 64 bits that agree, as a whole percent: 1 bit apart is 63/64 or
    // 98, 3 bits is 61/64 or 95, and the 16 bits flipped for blue leave 48/64 or 75.
    const uint64_t base = 0x0123456789abcdefull;
    lib.add(1, "red.jpg", {230, 20, 30}, base);
    lib.add(2, "red-copy.jpg", {228, 22, 28}, base ^ 0x1ull);     // 1 bit apart: 98 %
    lib.add(3, "crimson.jpg", {160, 10, 25}, ~base);             // nothing alike, same subject
    lib.add(4, "blue.jpg", {20, 30, 230}, base ^ 0xff00ff00ull);  // neither
    lib.add(5, "red-crop.jpg", {225, 25, 30}, base ^ 0x7ull);     // 3 bits apart: 95 %
    lib.add(6, "clip.mov", {0, 0, 0}, std::nullopt, true);
    ASSERT_EQ(lib.job_state(lib.index()), "done");

    Json answer = lib.call("similar_photos", {{"photoId", 1}});
    EXPECT_EQ(answer["source"]["id"], 1);
    // Only the 98 % copy passes the threshold the settings start with; the crop at 95 % does not
    // yet.
    ASSERT_EQ(answer["looks_alike"].size(), 1u) << answer.dump();
    EXPECT_EQ(answer["looks_alike"][0]["id"], 2);
    EXPECT_EQ(answer["looks_alike"][0]["reason"], "looks_alike");
    EXPECT_EQ(answer["looks_alike"][0]["likeness"], 98);
    std::vector<int64_t> subject;
    for (const auto& s : answer["same_subject"]) {
        subject.push_back(s["id"].get<int64_t>());
        EXPECT_EQ(s["reason"], "same_subject");
        // A same-subject entry has no percentage; the key is still sent, with a null.
        EXPECT_TRUE(s["likeness"].is_null());
    }
    EXPECT_EQ(std::set<int64_t>(subject.begin(), subject.end()), (std::set<int64_t>{3, 5}))
        << "the copy is listed once, as a look-alike; blue is another subject";
    EXPECT_EQ(answer["same_subject_total"], 2);
    EXPECT_EQ(answer["same_subject_checked"], true);
    // The five photos that have a phash, the source among them; the video has none.
    EXPECT_EQ(answer["compared"], 5);
    // The tile keys, then the two of the list.
    std::vector<std::string> keys;
    for (const auto& [k, v] : answer["looks_alike"][0].items()) keys.push_back(k);
    // Compared as a list, so the order of the keys counts too.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "taken_at", "year", "month", "is_video", "thumb", "full",
                                              "view_path", "size", "raw_linked", "reason", "likeness"}));

    // A threshold under 95 searches at 95; the look-alike leaves the same-subject list.
    lib.set([](settings::Settings& s) { s.likeness_threshold = 90; });
    answer = lib.call("similar_photos", {{"photoId", 1}});
    ASSERT_EQ(answer["looks_alike"].size(), 2u);
    EXPECT_EQ(answer["looks_alike"][1]["id"], 5);
    EXPECT_EQ(answer["looks_alike"][1]["likeness"], 95);
    // Photo 5 has moved to the look-alikes, which leaves only crimson: a photo is listed once, and
    // the look-alike list goes first.
    EXPECT_EQ(answer["same_subject_total"], 1);

    // AI features off: look-alikes still, no same-subject check.
    lib.set([](settings::Settings& s) { s.ai_enabled = false; });
    answer = lib.call("similar_photos", {{"photoId", 1}, {"limit", nullptr}});
    EXPECT_EQ(answer["looks_alike"].size(), 2u);
    EXPECT_EQ(answer["same_subject"], Json::array());
    EXPECT_EQ(answer["same_subject_checked"], false);
    lib.set([](settings::Settings& s) { s.ai_enabled = true; });

    // A video: its tile, nothing alike, nothing checked. An unknown photo: no tile at all.
    answer = lib.call("similar_photos", {{"photoId", 6}});
    EXPECT_EQ(answer["source"]["id"], 6);
    EXPECT_EQ(answer["looks_alike"], Json::array());
    // The index job skips videos, so this one has no vector to compare with the others.
    EXPECT_EQ(answer["same_subject_checked"], false);
    answer = lib.call("similar_photos", {{"photoId", 4242}});
    EXPECT_EQ(answer, Json({{"source", nullptr},
                            {"looks_alike", Json::array()},
                            {"same_subject", Json::array()},
                            {"same_subject_total", 0},
                            {"same_subject_checked", false},
                            {"compared", 5}}));

    // Only an older revision's vector: not checked.
    lib.exec("UPDATE photo_embedding SET model_version='an-older-revision' WHERE photo_id=3");
    // Here it is the source photo whose vector is out of date. The vectors of the other photos are
    // still current, but there is nothing to hold them against.
    EXPECT_EQ(lib.call("similar_photos", {{"photoId", 3}})["same_subject_checked"], false);

    for (const Json& bad : {Json{{"photoId", "1"}}, Json::object(), Json{{"photoId", 1}, {"limit", -5}}})
        EXPECT_FALSE(lib.refusal("similar_photos", bad).empty()) << bad.dump();
    lib.set([](settings::Settings& s) { s.library_root.reset(); });
    // Unlike the search, which answers "not_ready" in this case, similar_photos refuses with an
    // error.
    EXPECT_EQ(lib.refusal("similar_photos", {{"photoId", 1}}), "No library is open, so there is nothing to compare.");
}

TEST(SimilarPhotos, TheSameSubjectListIsCutToTheLimitAndTheThresholdIsExact) {
    SearchLibrary lib;
    // own is 1 in the first place and 0 elsewhere, so a photo's score against it is just its own
    // first number. The second numbers bring the vectors to about length 1.
    std::vector<float> own(512, 0.0f), at(512, 0.0f), under(512, 0.0f), close(512, 0.0f);
    own[0] = 1.0f;
    at[0] = 0.78f, at[1] = 0.6258f;        // the dot product is exactly the 32-bit 0.78
    under[0] = 0.7799f, under[1] = 0.626f;
    close[0] = 0.9f, close[1] = 0.4359f;
    lib.many(1, 2103);
    lib.store(1, own);
    lib.store(2, under);
    lib.store(3, at);
    lib.store_range(4, 2103, close);  // equal scores: the lower id first

    Json answer = lib.call("similar_photos", {{"photoId", 1}});
    // 2100 photos with `close` and photo 3 with `at` make 2101. The total counts matches before
    // the list is cut.
    EXPECT_EQ(answer["same_subject_total"], 2101);
    ASSERT_EQ(answer["same_subject"].size(), 60u);
    EXPECT_EQ(answer["same_subject"][0]["id"], 4);
    // Sixty entries by default. With equal scores the lower ids come first, so the list runs from
    // 4 to 63, and photo 3 with its lower score is not in it.
    EXPECT_EQ(answer["same_subject"][59]["id"], 63);
    EXPECT_EQ(lib.call("similar_photos", {{"photoId", 1}, {"limit", 0}})["same_subject"].size(), 1u);
    answer = lib.call("similar_photos", {{"photoId", 1}, {"limit", 5000}});
    ASSERT_EQ(answer["same_subject"].size(), 2000u);
    answer = lib.call("similar_photos", {{"photoId", 1}, {"limit", 2101}});
    // The limit stops at 2000 even when a little more would take in every match; a limit of 0
    // gives one entry.
    ASSERT_EQ(answer["same_subject"].size(), 2000u);
    // Clears away the 2100 better matches so that the two vectors on either side of the threshold
    // can be seen.
    lib.exec("DELETE FROM photos WHERE id > 3");
    answer = lib.call("similar_photos", {{"photoId", 1}});
    ASSERT_EQ(answer["same_subject"].size(), 1u) << "0.78 itself is kept, 0.7799 is not";
    EXPECT_EQ(answer["same_subject"][0]["id"], 3);
}

TEST(SemanticSearch, ChoosingOrRemovingAModelLetsTheOpenedEncodersGo) {
    SearchLibrary lib;
    auto first = lib.encoders();
    ASSERT_TRUE(first);
    // Without a command in between, the slot hands out the same opened object again.
    EXPECT_EQ(lib.encoders(), first);
    // Choosing the model that is already in use empties the slot as well. `first` is still held
    // here, so the new encoders cannot turn up at the same address and look the same.
    lib.call("ai_model_choose", {{"id", "clip-vit-b32-int8"}});
    auto second = lib.encoders();
    EXPECT_NE(second, first) << "the choice emptied the slot";
    // The model removed is a different one from the search model, and the slot is emptied all the
    // same.
    lib.call("ai_model_delete", {{"id", "swin2sr-realworld-x4"}});
    auto third = lib.encoders();
    EXPECT_NE(third, second) << "a removal empties it too";
    lib.call("ai_models_delete_all");
    // Asked for directly, because lib.encoders() would report the expected failure as a failed
    // test.
    auto gone = semsearch::cached_encoders(lib.models, *aicatalog::find_model(kInt8));
    ASSERT_FALSE(gone) << "nothing is left to open once every model is removed";
    EXPECT_TRUE(gone.error().starts_with("“Everyday search” is not completely installed")) << gone.error();
}

}  // namespace semsearch_commands_test
