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
//
// `check` prints one line per discrepancy and exits 1 when there is any, 2 when the check
// itself could not run. `lock` is another program holding the catalog's write lock: it takes it
// (BEGIN IMMEDIATE, waiting for it as long as it must), holds it that long and lets it go.
// `enhancer` installs an enhancement model into the models folder of the data home its
// environment names, as the download would leave it, from an ONNX file the run converted from
// the test weights: with no server to download from, it is how a run's enhancements are accepted.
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

#include "ai/aicatalog.h"
#include "app/crash_points.h"
#include "library/consistency.h"
#include "settings/settings.h"
#include "support/enhancer_files.h"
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
    if (what == "crash-points" && argc == 2) {
        for (const auto name : app::crash_point_names()) std::cout << name << "\n";
        return 0;
    }
    std::cerr << "usage: orrerium_chaos_tool raw <path> <seed> [<date>] | rendered-raw <path> <date> | dng <path> <seed>"
                 " | check <library> <settings.json>"
                 " | lock <catalog.db> <ms> | enhancer <model.onnx> <model id> | crash-points\n";
    return 2;
}
