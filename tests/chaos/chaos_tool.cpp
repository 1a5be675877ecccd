// The chaos run's helpers that need the program's own code: a DNG carrying its camera's
// original RAW (built as the unpacking tests build one), a RAW the program renders a Quick-View
// copy from, and the library consistency check run on a library the real program left behind.
//
//   orrerium_chaos_tool raw <path> <seed> [<EXIF date>]
//   orrerium_chaos_tool rendered-raw <path> <EXIF date>
//   orrerium_chaos_tool dng <path> <seed>
//   orrerium_chaos_tool check <library> <settings.json>
//   orrerium_chaos_tool lock <catalog.db> <milliseconds>
//   orrerium_chaos_tool enhancer <model.onnx> <model id>
//   orrerium_chaos_tool crash-points
//   orrerium_chaos_tool grey-copy <catalog.db> <library> <rel path> <thumb|full>
//   orrerium_chaos_tool steward-bases
//   orrerium_chaos_tool steward-models
//   orrerium_chaos_tool photo-samples <library> <count>
//
// `check` prints one line per discrepancy and exits 1 when there is any, 2 when the check
// itself could not run. `lock` is another program holding the catalog's write lock: it takes it
// (BEGIN IMMEDIATE, waiting for it as long as it must), holds it that long and lets it go.
// `enhancer` installs an enhancement model into the models folder of the data home its
// environment names, as the download would leave it, from an ONNX file the run converted from
// the test weights: with no server to download from, it is how a run's enhancements are accepted.
// The last four leave what a user's computer holds after other builds of the program ran on it,
// written as those builds write it: `grey-copy` a grey picture an older build rendered at a
// derived copy's place, every row of that tier naming the place recording its bytes; the
// others what a released build (which has the shelf's or the trainer's key) leaves in the data
// home of the environment (two Steward base models adopted from the shelf, current and
// previous; two downloaded Steward models, in use and kept for going back) or in a library
// (photo samples queued for the trainer, each with its sealed file in the outbox).
// `crash-points` prints the file steps the program may be armed at, one a line: the run's
// coverage counts every one of them, a step added to the program included.
#include <exiv2/exiv2.hpp>
#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <tuple>

#include <unistd.h>

#include "ai/aicatalog.h"
#include "app/crash_points.h"
#include "library/consistency.h"
#include "library/transfer.h"
#include "platform/data_home.h"
#include "settings/settings.h"
#include "steward/base_bundle.h"
#include "steward/model_bundle.h"
#include "steward/photo_channel.h"
#include "steward/steward_consume.h"
#include "support/enhancer_files.h"
#include "support/photo_fixtures.h"
#include "support/picture_files.h"
#include "support/raw_fixtures.h"
#include "undng/dng_maker.h"

namespace {

std::string date_of(uint32_t seed) {
    const auto day = 1 + seed % 27;
    return "2023:03:" + std::string(day < 10 ? "0" : "") + std::to_string(day) + " 09:15:00";
}

// A TIFF-based camera RAW file with its capture date, as a RAW+JPEG pair's RAW: the pair's
// JPEG gives its own date, the same moment, so that the two make one pair.
int make_raw(const std::filesystem::path& path, uint32_t seed, const std::string& date) {
    undng_test::write(path, undng_test::camera_raw(date.empty() ? date_of(seed) : date, 3000 + seed % 500, seed));
    return 0;
}

// A camera RAW whose pixels the program can read (as the pairs' tests make one): TIFF-structured,
// a JPEG of coloured blocks 64 by 48 as its picture, with that size and the capture date in its
// EXIF. Its Quick-View copy is rendered at import, so that a pair's smaller JPEG later has a copy
// to set aside while a new one is made.
int make_rendered_raw(const std::filesystem::path& path, const std::string& date) {
    picture_files::write_file(path, raw_fixtures::camera_raw(raw_fixtures::blocks_jpeg(64, 48, 90), 64, 48));
    try {
        auto image = Exiv2::ImageFactory::open(path.string());
        image->readMetadata();
        auto& exif = image->exifData();
        exif["Exif.Photo.PixelXDimension"] = uint32_t{64};
        exif["Exif.Photo.PixelYDimension"] = uint32_t{48};
        exif["Exif.Photo.DateTimeOriginal"] = date;
        image->writeMetadata();
    } catch (const std::exception& e) {
        std::cerr << "the RAW's EXIF could not be written: " << e.what() << "\n";
        return 2;
    }
    return 0;
}

int hold_lock(const std::filesystem::path& catalog, int milliseconds) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(catalog.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        std::cerr << "the catalog could not be opened: " << sqlite3_errmsg(db) << "\n";
        sqlite3_close(db);
        return 2;
    }
    sqlite3_busy_timeout(db, 60000);
    char* error = nullptr;
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, &error) != SQLITE_OK) {
        std::cerr << "the write lock could not be taken: " << (error ? error : "") << "\n";
        sqlite3_free(error);
        sqlite3_close(db);
        return 2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return 0;
}

int make_dng(const std::filesystem::path& path, uint32_t seed) {
    const std::string date = date_of(seed);
    const auto raw = undng_test::camera_raw(date, 3000 + seed % 500, seed);
    undng_test::DngSpec dng;
    dng.name = "IMG_" + std::to_string(7000 + seed % 1000) + ".CR2";
    dng.data = undng_test::container(raw);
    dng.dng_date = date;
    undng_test::write(path, undng_test::make_dng(dng));
    return 0;
}

int check(const std::filesystem::path& library, const std::filesystem::path& settings_file) {
    std::ifstream in(settings_file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto s = settings::parse_settings(text);
    if (!s) {
        std::cerr << "the settings could not be read: " << s.error() << "\n";
        return 2;
    }
    auto found = library::consistency_discrepancies(library, *s);
    if (!found) {
        std::cerr << "the check could not run: " << found.error() << "\n";
        return 2;
    }
    for (const auto& d : *found) std::cout << d.text << "\n";
    return found->empty() ? 0 : 1;
}

int install_enhancer(const std::filesystem::path& onnx, const std::string& model_id) {
    auto models = aicatalog::models_dir();
    if (!models) {
        std::cerr << "the models folder could not be found: " << models.error() << "\n";
        return 2;
    }
    auto placed = testing_support::place_enhancer(*models, model_id, onnx);
    if (!placed) {
        std::cerr << "the enhancer could not be installed: " << placed.error() << "\n";
        return 2;
    }
    return 0;
}

// A grey picture at a derived copy's place: a one-channel JPEG for a Quick-View copy, a flat grey
// one for a thumbnail (a "ghost"); the rows of that tier naming the place record its bytes.
int grey_copy(const std::filesystem::path& catalog, const std::filesystem::path& library, const std::string& rel,
              const std::string& tier) {
    const std::filesystem::path file = std::filesystem::path(rel).is_absolute() ? std::filesystem::path(rel) : library / rel;
    try {
        std::filesystem::create_directories(file.parent_path());
        if (tier == "full") picture_files::write_file(file, picture_files::jpeg_bytes(64, 48, 1));
        else photo_fixtures::solid_jpeg(file, 36, 27, {90, 90, 90});
    } catch (const std::exception& e) {
        std::cerr << "the grey picture could not be written: " << e.what() << "\n";
        return 2;
    }
    const auto digest = library::hash_file(file);
    if (!digest) {
        std::cerr << "the grey picture could not be read back\n";
        return 2;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(catalog.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        std::cerr << "the catalog could not be opened: " << sqlite3_errmsg(db) << "\n";
        sqlite3_close(db);
        return 2;
    }
    sqlite3_busy_timeout(db, 60000);
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db, "UPDATE artifacts SET bytes=?1, content_hash=?2 WHERE tier=?3 AND rel_path=?4", -1, &st, nullptr);
    if (rc == SQLITE_OK) {
        const std::string hash = library::hash_hex(*digest);
        sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(std::filesystem::file_size(file)));
        sqlite3_bind_text(st, 2, hash.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 3, tier.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 4, rel.c_str(), -1, SQLITE_TRANSIENT);
        rc = sqlite3_step(st);
    }
    const bool ok = rc == SQLITE_DONE && sqlite3_changes(db) > 0;
    if (!ok) std::cerr << "no row of tier " << tier << " names " << rel << ": " << sqlite3_errmsg(db) << "\n";
    sqlite3_finalize(st);
    sqlite3_close(db);
    return ok ? 0 : 2;
}

std::optional<std::filesystem::path> data_home() {
    auto home = platform::data_home_dir();
    if (!home) std::cerr << "the data home could not be found: " << home.error() << "\n";
    return home ? std::optional(*home) : std::nullopt;
}

steward::BaseBundle base_bundle(const std::string& version, float weight) {
    steward::BaseBundle b;
    b.format = "steward-base-model";
    b.format_version = 1;
    b.domain = std::string(steward_consume::kDomain);
    b.version = version;
    b.trained_at = "2026-12-01";
    b.trained_on_events = 10;
    b.axis = {{"axis_edges", weight}};
    b.checksum = steward::body_checksum(b);
    return b;
}

int steward_bases() {
    const auto home = data_home();
    if (!home) return 2;
    const auto base = steward_consume::base_dir(*home);
    std::filesystem::create_directories(base);
    for (const auto& [name, version, weight] : {std::tuple{"current.json", "0.2.0", 1.5f}, {"previous.json", "0.1.0", 0.5f}})
        if (auto ok = steward_consume::write_base_file(base, name, base_bundle(version, weight)); !ok) {
            std::cerr << "the base model could not be written: " << ok.error() << "\n";
            return 2;
        }
    return 0;
}

int steward_models() {
    const auto home = data_home();
    if (!home) return 2;
    const auto models = steward_consume::model_dir(*home);
    for (const auto& [folder, version] : {std::pair{"current", int64_t{4}}, {"previous", int64_t{3}}}) {
        const steward_consume::ModelInstallRecord record{version, 1000 + version, version - 1, 40, "2026-11-01", "", std::string(64, 'c')};
        auto text = record.serialize();
        if (!text) {
            std::cerr << "the model's record could not be made: " << text.error() << "\n";
            return 2;
        }
        std::filesystem::create_directories(models / folder);
        std::ofstream(models / folder / "install.json", std::ios::binary) << *text;
        std::ofstream(models / folder / "weights.bin", std::ios::binary) << "weights of v" << version;
    }
    return 0;
}

int photo_samples(const std::filesystem::path& library, int count) {
    photo_channel::Ledger ledger = photo_channel::load_ledger(library);
    const auto outbox = library / ".orrerium" / "photo_outbox";
    std::filesystem::create_directories(outbox);
    for (int i = 0; i < count; ++i) {
        photo_channel::LedgerEntry e;
        e.sample_id = "s" + std::to_string(ledger.entries.size() + 1) + "-" + std::to_string(::getpid());
        e.photo_hash = std::string(64, static_cast<char>('a' + i % 6));
        e.category = "memes";
        e.day = "2026-12-30";
        const std::string sealed = "sealed sample " + e.sample_id + "\n";
        e.sealed_bytes = static_cast<int64_t>(sealed.size());
        e.sha256 = steward::sha256_hex(sealed);
        e.chunks = 1;
        std::ofstream(outbox / (e.sample_id + ".sealed"), std::ios::binary) << sealed;
        ledger.entries.push_back(std::move(e));
    }
    if (auto ok = photo_channel::save_ledger(library, ledger); !ok) {
        std::cerr << "the ledger could not be written: " << ok.error() << "\n";
        return 2;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "raw" && (argc == 4 || argc == 5))
        return make_raw(argv[2], static_cast<uint32_t>(std::stoul(argv[3])), argc == 5 ? argv[4] : "");
    if (what == "rendered-raw" && argc == 4) return make_rendered_raw(argv[2], argv[3]);
    if (what == "lock" && argc == 4) return hold_lock(argv[2], std::stoi(argv[3]));
    if (what == "dng" && argc == 4) return make_dng(argv[2], static_cast<uint32_t>(std::stoul(argv[3])));
    if (what == "check" && argc == 4) return check(argv[2], argv[3]);
    if (what == "enhancer" && argc == 4) return install_enhancer(argv[2], argv[3]);
    if (what == "grey-copy" && argc == 6) return grey_copy(argv[2], argv[3], argv[4], argv[5]);
    if (what == "steward-bases" && argc == 2) return steward_bases();
    if (what == "steward-models" && argc == 2) return steward_models();
    if (what == "photo-samples" && argc == 4) return photo_samples(argv[2], std::stoi(argv[3]));
    if (what == "crash-points" && argc == 2) {
        for (const auto name : app::crash_point_names()) std::cout << name << "\n";
        return 0;
    }
    std::cerr << "usage: orrerium_chaos_tool raw <path> <seed> [<date>] | rendered-raw <path> <date> | dng <path> <seed>"
                 " | check <library> <settings.json>"
                 " | lock <catalog.db> <ms> | enhancer <model.onnx> <model id> | crash-points"
                 " | grey-copy <catalog.db> <library> <rel path> <thumb|full> | steward-bases | steward-models"
                 " | photo-samples <library> <count>\n";
    return 2;
}
