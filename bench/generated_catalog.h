// A library whose up-to-date catalog holds one million generated photos, made once per
// benchmark run in the temporary folder and removed at exit. The photos look like a real
// library's: twenty years of capture times, a few dozen cameras and lenses used unevenly,
// ISO, ratings, places, RAW files with their working copies, videos, import folders and
// batches, and a thumbnail for almost every photo.
//
// Photo `i` (0-based) has the content hash "{:064x}" of i * 2654435761.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "catalog/catalog.h"

namespace bench_catalog {

namespace fs = std::filesystem;

// Builds a synthetic photo catalog and hands its root folder to callers. library() is the way in:
// its first call picks a folder and runs generate() when a catalog is needed, and later calls
// return the same path. generate() makes one pass over the photos, drawing from a single random
// engine with a fixed seed, and inserts rows in one transaction; it writes no picture files for
// the paths it records. A failure caught by check() ends the process, so callers have no error to
// handle.
inline constexpr int kPhotos = 1'000'000;

// Holds bare pointers to string literals, which live as long as the program, so copies and
// references need no care about ownership.
struct Camera {
    const char* make;
    const char* model;
};

// Most-used first; a photo takes camera k with a weight falling as 1/(k+1).
inline const std::vector<Camera>& cameras() {
    static const std::vector<Camera> list = {
        {"Apple", "iPhone 13"},        {"Canon", "Canon EOS R5"},   {"SONY", "ILCE-7M3"},
        {"Apple", "iPhone 11"},        {"NIKON CORPORATION", "NIKON Z 6"}, {"samsung", "SM-G991B"},
        {"Canon", "Canon EOS 5D Mark IV"}, {"FUJIFILM", "X-T3"},     {"Google", "Pixel 6"},
        {"OLYMPUS CORPORATION", "E-M10MarkII"}, {"Panasonic", "DC-GH5"}, {"Canon", "Canon PowerShot G7 X"},
        {"Apple", "iPhone 8"},         {"SONY", "DSC-RX100M5A"},    {"NIKON CORPORATION", "NIKON D750"},
        {"GoPro", "HERO9 Black"},      {"DJI", "FC3170"},           {"Canon", "Canon EOS 80D"},
        {"FUJIFILM", "X100V"},         {"LEICA CAMERA AG", "LEICA Q2"}, {"HUAWEI", "ELE-L29"},
        {"Xiaomi", "M2101K6G"},        {"Apple", "iPad Pro"},       {"RICOH IMAGING COMPANY, LTD.", "GR III"},
        {"Canon", "Canon EOS 600D"},   {"NIKON CORPORATION", "NIKON D3200"}, {"SONY", "ILCE-6400"},
        {"Kodak", "EasyShare C340"},   {"Motorola", "moto g(7)"},   {"OnePlus", "ONEPLUS A6003"},
    };
    return list;
}

// Unlike the cameras, lenses are drawn evenly and independently of the camera, so a photo may pair
// a phone with another maker's lens.
inline const std::vector<const char*>& lenses() {
    static const std::vector<const char*> list = {
        "iPhone 13 back dual wide camera 5.1mm f/1.6", "RF24-105mm F4 L IS USM", "FE 24-70mm F2.8 GM",
        "NIKKOR Z 24-70mm f/4 S", "EF50mm f/1.8 STM", "XF23mmF2 R WR", "FE 85mm F1.8", "RF50mm F1.8 STM",
        "M.Zuiko Digital 14-42mm F3.5-5.6 II R", "LUMIX G VARIO 12-60/F3.5-5.6", "EF-S18-55mm f/3.5-5.6 IS II",
        "Summilux 1:1.7/28 ASPH.", "XF16-80mmF4 R OIS WR", "AF-S NIKKOR 50mm f/1.8G", "E 18-135mm F3.5-5.6 OSS",
    };
    return list;
}

// The widening to 64 bits comes before the multiplication: the largest product, about 2.65e15,
// would overflow 32 bits. Distinct photos therefore get distinct hashes. Photo 0 gives 64 zeros;
// photo 1 gives zeros ending in 9e3779b1.
inline std::string hash_of(int64_t i) { return fmt::format("{:064x}", static_cast<uint64_t>(i) * 2654435761u); }

// Unlike assert, this still runs in builds with NDEBUG, so a benchmark never measures a catalog
// after a reported failure.
inline void check(bool ok, const char* what) {
    if (!ok) {
        fmt::print(stderr, "generating the benchmark catalog failed: {}\n", what);
        std::abort();
    }
}

inline void generate(const fs::path& root) {
    auto c = catalog::create_catalog(root);
    check(c.has_value(), "open");
    auto tx = catalog::Transaction::begin(*c);
    auto photo = c->prepare(
        "INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, source_path, is_video, "
        "has_thumb, batch_id, folder_id, raw_linked, original_abs_path, camera_make, camera_model, lens_model, iso, "
        "rating, gps_lat, gps_lon, width, height) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, "
        "?23, ?24)");
    auto artifact = c->prepare("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES (?1, ?2, ?3, ?4)");
    check(tx && photo && artifact, "prepare");

    // The order of draws is part of the data: adding, removing or moving one changes everything
    // generated after it.
    std::mt19937_64 rng(1'000'003);
    std::vector<double> weights;
    // The distribution normalises these weights itself. With 30 cameras they sum to about 4, so
    // the first is picked about 25% of the time and the second about 12.5%.
    for (std::size_t k = 0; k < cameras().size(); ++k) weights.push_back(1.0 / static_cast<double>(k + 1));
    std::discrete_distribution<std::size_t> camera_pick(weights.begin(), weights.end());
    // The remainder is 0 to 99, so chance(5) holds for 0 to 4. Each call uses up one draw.
    auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
    const int64_t start = 1104537600;               // 2005-01-01
    // Leap days are not counted: 7300 days from the start make the last possible capture time
    // 2024-12-26 23:59:59.
    const int64_t span = 20LL * 365 * 24 * 3600;    // twenty years
    static const char* raw_ext[] = {"CR3", "NEF", "ARW", "DNG", "RAF", "ORF"};
    static const int64_t isos[] = {50, 100, 200, 400, 800, 1600, 3200, 6400};

    for (int64_t i = 0; i < kPhotos; ++i) {
        const int64_t id = i + 1;
        const std::time_t t = static_cast<std::time_t>(start + static_cast<int64_t>(rng() % span));
        std::tm tm{};
        // UTC keeps the year, month and path of a photo the same whatever the machine's time zone.
        gmtime_r(&t, &tm);
        const int year = tm.tm_year + 1900, month = tm.tm_mon + 1;
        const std::string taken = fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02}", year, month, tm.tm_mday, tm.tm_hour,
                                              tm.tm_min, tm.tm_sec);
        const bool video = chance(5);
        // The && skips the draw for videos, as the next line does for photos that are not RAW.
        // About 7.6% of all photos end up RAW, and about 1.5% RAW and linked.
        const bool raw = !video && chance(8);
        const bool linked = raw && chance(20);
        // The id in the name keeps paths unique within a month; seven digits just hold the last
        // id, 1000000.
        const std::string name = video ? fmt::format("VID_{:07}.mp4", id)
                                 : raw ? fmt::format("IMG_{:07}.{}", id, raw_ext[rng() % 6])
                                       : fmt::format("IMG_{:07}.jpg", id);
        const std::string rel = fmt::format("{}/{:02}/{}", year, month, name);
        // The statement is reused for every photo. All 24 parameters are bound again each time,
        // missing values as explicit nulls, so nothing carries over from the photo before.
        photo->reset();
        photo->bind(1, id).bind(2, hash_of(i)).bind(3, int64_t{2'000'000} + static_cast<int64_t>(rng() % 8'000'000));
        photo->bind(4, taken).bind(5, year).bind(6, month).bind(7, rel).bind(8, name);
        photo->bind(9, fmt::format("/media/card{}/DCIM/{}", rng() % 40, name));
        photo->bind(10, video ? 1 : 0).bind(11, chance(97) ? 1 : 0);
        photo->bind(12, 1 + static_cast<int64_t>(rng() % 2000)).bind(13, 1 + static_cast<int64_t>(rng() % 300));
        photo->bind(14, linked ? 1 : 0);
        if (linked) photo->bind(15, "/home/you/RAW/" + name);
        else photo->bind_null(15);
        if (chance(90)) {
            const Camera& cam = cameras()[camera_pick(rng)];
            photo->bind(16, cam.make).bind(17, cam.model);
        } else {
            photo->bind_null(16).bind_null(17);
        }
        if (chance(60)) photo->bind(18, lenses()[rng() % lenses().size()]);
        else photo->bind_null(18);
        if (chance(85)) photo->bind(19, isos[rng() % 8]);
        else photo->bind_null(19);
        // An unrated photo stores 0, not null; the other 15% get 1 to 5.
        photo->bind(20, chance(15) ? 1 + static_cast<int64_t>(rng() % 5) : 0);
        // One chance decides both coordinates, so a photo has a full position or none. Latitude
        // runs from -60 to 59.999 and longitude from -170 to 169.999.
        if (chance(40)) photo->bind(21, -60.0 + static_cast<double>(rng() % 120000) / 1000.0).bind(22, -170.0 + static_cast<double>(rng() % 340000) / 1000.0);
        else photo->bind_null(21).bind_null(22);
        photo->bind(23, 4000).bind(24, 3000);
        check(photo->run().has_value(), "photo");

        const std::string h = hash_of(i);
        // Runs after the photo's insert, so photo_id refers to a row already there.
        auto add = [&](const char* tier, const std::string& path) {
            artifact->reset();
            artifact->bind(1, id).bind(2, tier).bind(3, path).bind(4, int64_t{40'000});
            check(artifact->run().has_value(), "artifact");
        };
        add("thumb", fmt::format(".orrerium/thumbs/{}/{}.jpg", h.substr(0, 2), h));
        if (raw) {
            add("hq", fmt::format(".orrerium/derived/{}/{}.hq.jpg", h.substr(0, 2), h));
            add("daily", fmt::format(".orrerium/derived/{}/{}.daily.jpg", h.substr(0, 2), h));
        }
    }
    // No ANALYZE: the program never runs it, so the planner sees what it sees on a user's catalog.
    check(tx->commit().has_value(), "commit");
}

// The generated library, made on first use. ORRERIUM_BENCH_LIBRARY names a folder to keep it
// in between runs (made there when it holds no catalog yet).
inline const fs::path& library() {
    // The static's initialiser runs once, even if several threads call at the same time; the
    // others wait for it.
    static const fs::path root = [] {
        if (const char* kept = std::getenv("ORRERIUM_BENCH_LIBRARY"); kept && *kept) {
            fs::path p(kept);
            // Only the catalog's presence is tested, so a kept library does not follow changes to
            // generate(); delete it to get new data.
            if (!fs::exists(catalog::catalog_path(p))) generate(p);
            return p;
        }
        fs::path p = fs::temp_directory_path() / fmt::format("orrerium-catalog-bench-{}", ::getpid());
        // Process ids are reused, so a folder left by an earlier run may already bear this name.
        fs::remove_all(p);
        generate(p);
        std::atexit([] { fs::remove_all(library()); });
        return p;
    }();
    return root;
}

}  // namespace bench_catalog
