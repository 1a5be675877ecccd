// Preparing one row's file at Go: the three roads (folder copy, folder RAW read in place,
// archive entry re-copied), their refusals and failures, what each leaves on disk, and the
// preview cache and worker pool around them.
#include <gtest/gtest.h>
#include <vector>
#include <thread>
#include <chrono>
#include <atomic>
#include <sys/stat.h>

#include "support/picture_files.h"
#include "support/tiff_builder.h"
#include "../support/temp_dir.h"
#include "imaging/embedded_previews.h"
#include "importer/go_run.h"
#include "importer/prepare.h"
#include "library/transfer.h"
#include "support/meta_fixtures.h"

namespace importer_prepare_test {

namespace fs = std::filesystem;
using Kind = importer::PrepareOutcome::Kind;

std::size_t entries(const fs::path& folder) {
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(folder); it != fs::directory_iterator(); ++it) ++n;
    return n;
}

std::string hash_of(const fs::path& p) { return library::hash_hex(*library::hash_file(p)); }

class Prepare : public ::testing::Test {
  protected:
    testing_support::TempDir dir;
    importer::GoRun run;
    void SetUp() override {
        run.library_root = dir / "lib";
        run.staging_folder = dir / "staging";
        run.thumbs_folder = dir / "lib/.orrerium/thumbs";
        fs::create_directories(run.staging_folder);
        fs::create_directories(run.library_root / ".orrerium");  // as the catalog made it
    }
    // A RAW file of a small sensor picture and a 300 × 200 JPEG preview.
    static void write_small_nef(const fs::path& path) {
        tiff_test::TiffBuilder b;
        auto first = tiff_test::rgb_dir(b, picture_files::card_pixels(16, 12, 3), 16, 12);
        first.push_back(b.sub_ifds({1}));
        b.add_ifd(first);
        b.add_ifd(tiff_test::jpeg_dir(b, picture_files::jpeg_bytes(300, 200), 300, 200));
        picture_files::write_file(path, b.build());
    }
    importer::PrepareOutcome prepare(const fs::path& file, std::optional<std::string> recorded = {}) {
        return importer::prepare_staged_file(run, recorded, file.string(), file.filename().string(), file);
    }
};

TEST_F(Prepare, FolderFilesAreCopiedOnceAndProvedAgainstThePlan) {
    picture_files::write_file(dir / "a.jpg", picture_files::jpeg_bytes(120, 80));
    const std::string h = hash_of(dir / "a.jpg");

    auto ok = prepare(dir / "a.jpg", h);
    ASSERT_EQ(ok.kind, Kind::Prepared) << ok.sentence;
    EXPECT_EQ(ok.file->hash, h);
    EXPECT_EQ(ok.file->path.parent_path(), run.staging_folder);
    EXPECT_TRUE(ok.file->path.filename().string().starts_with("qz_"));
    EXPECT_FALSE(ok.file->at_source);
    EXPECT_EQ(ok.file->width, 120u);
    EXPECT_TRUE(ok.file->phash);
    // Its thumbnail made ahead beside its name, which it takes only with the row that records it.
    ASSERT_TRUE(ok.file->thumbnail);
    EXPECT_TRUE(fs::is_regular_file(ok.file->thumbnail->path()));
    EXPECT_EQ(ok.file->thumbnail->path().parent_path(), run.thumbs_folder / h.substr(0, 2));
    EXPECT_FALSE(fs::exists(run.thumbs_folder / h.substr(0, 2) / (h + ".jpg")));
    const fs::path made = ok.file->thumbnail->path();
    ok.file->thumbnail.reset();
    EXPECT_FALSE(fs::exists(made)) << "a draft no row took stays behind";
    fs::remove(ok.file->path);

    // No recorded hash: nothing to compare. A different recorded hash: refused, copy gone.
    auto unplanned = prepare(dir / "a.jpg");
    ASSERT_EQ(unplanned.kind, Kind::Prepared);
    fs::remove(unplanned.file->path);
    auto changed = prepare(dir / "a.jpg", std::string(64, '0'));
    EXPECT_EQ(changed.kind, Kind::Refused);
    EXPECT_EQ(changed.sentence, importer::kFingerprintRefusal);
    EXPECT_EQ(entries(run.staging_folder), 0u);
    EXPECT_TRUE(fs::exists(dir / "a.jpg"));
}

TEST_F(Prepare, EmptyMissingVideoAndHostileNames) {
    meta_fixtures::write_file(dir / "empty.jpg", "");
    auto empty = prepare(dir / "empty.jpg");
    EXPECT_EQ(empty.kind, Kind::Failed);
    EXPECT_EQ(empty.sentence, "empty file");

    auto missing = prepare(dir / "missing.jpg");
    EXPECT_EQ(missing.kind, Kind::Failed);
    EXPECT_TRUE(missing.sentence.starts_with("copy failed: ")) << missing.sentence;

    meta_fixtures::write_file(dir / "clip.MOV", std::string(1000, 'm'));
    auto video = prepare(dir / "clip.MOV");
    ASSERT_EQ(video.kind, Kind::Prepared);
    EXPECT_TRUE(video.file->is_video);
    EXPECT_FALSE(video.file->phash);
    EXPECT_FALSE(video.file->width);
    EXPECT_EQ(video.file->bytes, 1000u);
    fs::remove(video.file->path);

    // A name that is not UTF-8 is refused for this file, with the sentence that says why.
    const fs::path bad = dir / std::string("caf\xE9.jpg");
    picture_files::write_file(bad, picture_files::jpeg_bytes(8, 8));
    auto refused = prepare(bad);
    EXPECT_EQ(refused.kind, Kind::Refused);
    EXPECT_NE(refused.sentence.find("its name is not valid UTF-8; rename it and import again"), std::string::npos);
    auto resolved = importer::resolve_row_source(run, 1, "x", bad);
    ASSERT_FALSE(resolved);
    EXPECT_NE(resolved.error().find("not valid UTF-8"), std::string::npos);

    // A pipe or a folder under a picture's or a RAW file's name is never read as a file.
    ASSERT_EQ(::mkfifo((dir / "pipe.nef").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((dir / "pipe.jpg").c_str(), 0600), 0);
    fs::create_directories(dir / "folder.jpg");
    EXPECT_TRUE(prepare(dir / "pipe.nef").sentence.starts_with("could not read RAW file: "));
    EXPECT_TRUE(prepare(dir / "pipe.jpg").sentence.starts_with("copy failed: "));
    EXPECT_TRUE(prepare(dir / "folder.jpg").sentence.starts_with("copy failed: "));

    // A row without a file and an archive row the staging step never saw.
    EXPECT_EQ(importer::resolve_row_source(run, 1, "x", std::nullopt).error(), importer::kNoMeaningRefusal);
    EXPECT_EQ(importer::prepare_staged_file(run, {}, "s", "n", std::nullopt).sentence, importer::kNoMeaningRefusal);
    run.archive_source = true;
    EXPECT_EQ(importer::resolve_row_source(run, 5, "x", dir / "a").error(), importer::kEntryGoneRefusal);
    run.staged_entries[5] = {"t.zip::x.jpg", "x.jpg", std::nullopt, "the staging step's own sentence"};
    EXPECT_EQ(importer::resolve_row_source(run, 5, "x", dir / "a").error(), "the staging step's own sentence");
    EXPECT_EQ(entries(run.staging_folder), 0u);
}

TEST_F(Prepare, FolderRawIsReadWhereItLiesAndArchiveEntriesAreCopiedAgain) {
    write_small_nef(dir / "DSC_1.NEF");
    const std::string h = hash_of(dir / "DSC_1.NEF");

    auto raw = prepare(dir / "DSC_1.NEF", h);
    ASSERT_EQ(raw.kind, Kind::Prepared) << raw.sentence;
    EXPECT_TRUE(raw.file->at_source);
    EXPECT_EQ(raw.file->path, dir / "DSC_1.NEF");
    EXPECT_EQ(raw.file->width, 300u);
    EXPECT_TRUE(raw.file->phash);
    EXPECT_EQ(entries(run.staging_folder), 0u);
    EXPECT_TRUE(imaging::remembered_previews(h));
    auto refused = prepare(dir / "DSC_1.NEF", std::string(64, 'f'));
    EXPECT_EQ(refused.kind, Kind::Refused);
    EXPECT_EQ(hash_of(dir / "DSC_1.NEF"), h);  // the user's RAW file is untouched

    // Archive rows: the staged copy is copied again under a temporary name and only read.
    run.archive_source = true;
    const fs::path staged = run.staging_folder / "42.cr3";
    fs::copy_file(dir / "DSC_1.NEF", staged);
    auto entry = importer::prepare_staged_file(run, h, "trip.zip::DCIM/IMG_0001.CR3", "DCIM/IMG_0001.CR3", staged);
    ASSERT_EQ(entry.kind, Kind::Prepared) << entry.sentence;
    EXPECT_FALSE(entry.file->at_source);
    EXPECT_NE(entry.file->path, staged);
    EXPECT_TRUE(entry.file->phash);  // the RAW road, by the entry's name
    EXPECT_TRUE(fs::exists(staged));
    EXPECT_EQ(entry.file->source, "trip.zip::DCIM/IMG_0001.CR3");
    fs::remove(entry.file->path);

    meta_fixtures::write_file(run.staging_folder / "43", "");
    auto zero = importer::prepare_staged_file(run, {}, "t.zip::notes", "notes", run.staging_folder / "43");
    EXPECT_EQ(zero.sentence, "empty file");
    auto gone = importer::prepare_staged_file(run, {}, "t.zip::x", "x", run.staging_folder / "nothing");
    EXPECT_EQ(gone.kind, Kind::Failed);
    EXPECT_TRUE(gone.sentence.starts_with("Orrerium could not re-open the copy it took of this entry: "));
    EXPECT_EQ(entries(run.staging_folder), 2u);  // the two staged entries, nothing more
}

TEST_F(Prepare, PreviewCacheKeepsTheNewest128AndWorkersStopWhenAsked) {
    const auto one = [](uint8_t v) { return std::vector<imaging::EmbeddedPreview>{{{v}, std::nullopt}}; };
    imaging::remember_previews("cache-first", one(1));
    imaging::remember_previews("cache-first", one(2));  // already held: unchanged
    EXPECT_EQ(imaging::remembered_previews("cache-first")->front().bytes, std::vector<uint8_t>{1});
    imaging::remember_previews("cache-empty", {});
    EXPECT_FALSE(imaging::remembered_previews("cache-empty"));
    for (int i = 0; i < 128; ++i) imaging::remember_previews("cache-" + std::to_string(i), one(3));
    EXPECT_FALSE(imaging::remembered_previews("cache-first"));
    EXPECT_TRUE(imaging::remembered_previews("cache-0"));

    for (int i = 0; i < 4; ++i) picture_files::write_file(dir / ("p" + std::to_string(i) + ".jpg"), picture_files::jpeg_bytes(16, 16));
    importer::PreparePool pool;
    for (int i = 0; i < 4; ++i)
        pool.rows.push_back({i + 1, "p", dir / ("p" + std::to_string(i) + ".jpg"), std::nullopt});
    pool.rows.push_back({9, "none", std::nullopt, std::nullopt});
    importer::prepare_worker(run, pool);
    ASSERT_EQ(pool.results.size(), 5u);
    EXPECT_EQ(pool.results[4].second.kind, Kind::NotPrepared);  // the executor records that refusal itself
    for (int i = 0; i < 4; ++i) fs::remove(pool.results[i].second.file->path);

    importer::PreparePool stopped;
    stopped.rows = pool.rows;
    run.pause->store(true);
    importer::prepare_worker(run, stopped);
    EXPECT_TRUE(stopped.results.empty());
}

// Every field a preparation gives, the copy's own temporary name left out.
std::string fields_of(const importer::PrepareOutcome& o, const fs::path& staging) {
    std::string s = std::to_string(static_cast<int>(o.kind)) + "|" + o.sentence;
    if (!o.file) return s;
    const auto& f = *o.file;
    const auto opt = [](const auto& v) { return v ? std::to_string(*v) : std::string("-"); };
    s += "|" + f.hash + "|" + f.name + "|" + f.source + "|" + opt(f.phash) + "|" + opt(f.width) + "|" +
         opt(f.height) + "|" + std::to_string(f.bytes) + "|" + std::to_string(f.is_video) +
         std::to_string(f.at_source) + "|" + (f.at_source ? f.path.string() : (f.path.parent_path() == staging ? "staged" : f.path.string()));
    if (f.meme) s += "|meme " + std::to_string(f.meme->score) + " " + f.meme->reasons + std::to_string(f.meme->routable);
    if (f.text) s += "|text " + f.text->text;
    const auto& m = f.meta;
    s += "|" + m.taken_at + "|" + std::to_string(m.year) + "-" + std::to_string(m.month) + "|" + opt(m.orientation) +
         "|" + opt(m.pixel_x) + "x" + opt(m.pixel_y) + "|" + m.camera_make.value_or("-") + "|" +
         m.camera_model.value_or("-") + "|" + m.meta_json.value_or("-") + "|" + m.color_space.value_or("-");
    for (const auto& r : m.rows) s += "|" + r.key + "=" + r.value;
    return s;
}

// The two halves the read-ahead runs on different threads give, field for field, what the
// whole preparation gives: a folder photo, a folder RAW file read where it lies, an archive
// entry, and each kind of finished outcome the first half gives on its own.
TEST_F(Prepare, TheCopyAndItsFinishGiveWhatThePreparationGives) {
    picture_files::write_file(dir / "a.jpg", picture_files::jpeg_bytes(120, 80));
    meta_fixtures::set_exif(dir / "a.jpg", [](Exiv2::ExifData& ed) {
        meta_fixtures::add(ed, "Exif.Image.Make", Exiv2::asciiString, "Canon");
        meta_fixtures::add(ed, "Exif.Image.Model", Exiv2::asciiString, "EOS R6");
        meta_fixtures::add(ed, "Exif.Image.Orientation", Exiv2::unsignedShort, "6");
        meta_fixtures::add(ed, "Exif.Photo.DateTimeOriginal", Exiv2::asciiString, "2024:05:06 07:08:09");
    });
    write_small_nef(dir / "DSC_1.NEF");
    meta_fixtures::write_file(dir / "empty.jpg", "");
    const fs::path staged = run.staging_folder / "42.jpg";
    picture_files::write_file(staged, picture_files::jpeg_bytes(64, 48));
    // A capture time of its own: without one the entry's date is its copy's modified time,
    // which the two ways would take a second apart now and then.
    meta_fixtures::set_exif(staged, [](Exiv2::ExifData& ed) {
        meta_fixtures::add(ed, "Exif.Photo.DateTimeOriginal", Exiv2::asciiString, "2023:01:02 03:04:05");
    });

    struct Case {
        const char* what;
        bool archive;
        fs::path file;
        std::string source, name;
        std::optional<std::string> recorded;
    };
    const std::vector<Case> cases = {
        {"folder photo", false, dir / "a.jpg", (dir / "a.jpg").string(), "a.jpg", hash_of(dir / "a.jpg")},
        {"folder RAW", false, dir / "DSC_1.NEF", (dir / "DSC_1.NEF").string(), "DSC_1.NEF", hash_of(dir / "DSC_1.NEF")},
        {"archive entry", true, staged, "t.zip::DCIM/x.jpg", "DCIM/x.jpg", std::nullopt},
        {"changed since the plan", false, dir / "a.jpg", (dir / "a.jpg").string(), "a.jpg", std::string(64, '0')},
        {"empty", false, dir / "empty.jpg", (dir / "empty.jpg").string(), "empty.jpg", std::nullopt},
        {"missing", false, dir / "gone.jpg", (dir / "gone.jpg").string(), "gone.jpg", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        run.archive_source = c.archive;
        // Each way in a thumbnail folder of its own, so both make the thumbnail.
        run.thumbs_folder = dir / "thumbs-whole";
        const auto whole = importer::prepare_staged_file(run, c.recorded, c.source, c.name, c.file);
        run.thumbs_folder = dir / "thumbs-halves";
        auto copied = importer::copy_staged_file(run, c.source, c.name, c.file);
        const auto halves = std::holds_alternative<importer::PrepareOutcome>(copied)
                                ? std::get<importer::PrepareOutcome>(std::move(copied))
                                : importer::finish_staged_file(run, std::get<importer::CopiedFile>(std::move(copied)),
                                                               c.recorded);
        EXPECT_EQ(fields_of(halves, run.staging_folder), fields_of(whole, run.staging_folder));
        for (const auto* o : {&whole, &halves})
            if (o->file && !o->file->at_source) fs::remove(o->file->path);
        EXPECT_EQ(entries(run.staging_folder), 1u);  // the archive's staged entry, nothing more
    }
    EXPECT_TRUE(fs::exists(staged));
    EXPECT_EQ(entries(dir / "thumbs-whole"), entries(dir / "thumbs-halves"));
}

// Many workers prepare rows, but no more of them copy at once than the run's copy slots
// allow; a limit raised while the run goes on lets the waiting ones in.
TEST(CopySlots, NoMoreCopyAtOnceThanTheLimitAndARaisedLimitLetsTheWaitingIn) {
    importer::CopySlots slots(2);
    std::atomic<int> inside{0}, most{0}, done{0};
    std::atomic<bool> release{false};
    std::vector<std::thread> workers;
    for (int i = 0; i < 6; ++i)
        workers.emplace_back([&] {
            importer::CopySlots::Held held(&slots);
            const int now = ++inside;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            --inside;
            ++done;
        });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (inside.load() < 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(most.load(), 2);
    slots.set_limit(4);
    while (inside.load() < 4 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(most.load(), 4);
    release = true;
    for (auto& w : workers) w.join();
    EXPECT_EQ(done.load(), 6);
    // A run without slots copies without waiting.
    importer::CopySlots::Held unlimited(nullptr);
}

}  // namespace
