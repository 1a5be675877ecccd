// A library whose catalog holds a generated set of photos with varied facts (cameras,
// lenses, ISO, ratings, places, RAW names, folders, batches, texts, recognised text), kept
// beside it as plain records so a test can work out by hand which photos a filter should
// match and in which order the grid shows them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/library_test.h"

namespace browse_test {

// Builds one set of photos twice, as records in memory and as rows of a test catalog.
// generate_photos draws the records, insert_photos turns them into SQL text with the help of
// sql_text and sql_num, and the fixture runs both in that order and keeps the records. A test can
// then filter the records itself and sort pointers to them with grid_order to get the expected
// answer. An empty optional is written as NULL, so it stays apart from an empty string.
struct GenPhoto {
    int64_t id = 0;
    std::string taken_at;
    int year = 0, month = 0;
    bool is_video = false;
    std::string name;
    std::optional<std::string> make, model, lens, source_path, keywords, title, description;
    std::optional<int64_t> iso, folder_id, batch_id;
    int64_t rating = 0;
    std::optional<double> lat, lon;
    bool raw_linked = false;
    // The recognised-text row: none, or its word count and text.
    std::optional<std::pair<int64_t, std::string>> text;
};

// Gives an SQL literal with its quotes included, so the caller must not add its own. A quote
// inside is doubled: O'Neil becomes 'O''Neil'. No value gives the bare word NULL, while an empty
// string gives ''.
inline std::string sql_text(const std::optional<std::string>& v) {
    if (!v) return "NULL";
    std::string out = "'";
    for (char c : *v) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

template <class T>
std::string sql_num(const std::optional<T>& v) {
    return v ? fmt::format("{}", *v) : "NULL";
}

// `count` photos drawn from a fixed seed: the same catalog every run.
inline std::vector<GenPhoto> generate_photos(int count) {
    std::mt19937 rng(20240517);
    // Every call advances the one generator, so adding, removing or moving a draw changes all the
    // facts drawn after it, in this photo and the later ones. n must be above zero.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const std::vector<std::pair<std::string, std::optional<std::string>>> cameras = {
        {"Canon", std::string("Canon EOS R5")}, {"Canon", std::string("Canon EOS 5D Mark IV")},
        {"NIKON CORPORATION", std::string("NIKON Z 6")}, {"SONY", std::string("ILCE-7M3")},
        {"Apple", std::string("iPhone 13")}, {"Canon", std::nullopt}, {"", std::string("mystery")}};
    const std::vector<std::string> lenses = {"RF24-105mm F4 L IS USM", "NIKKOR Z 50mm f/1.8 S", "FE 35mm F1.8",
                                             "iPhone 13 back camera 5.1mm f/1.6"};
    // The last entry holds both LIKE wildcards, % and _, so a text search that treats them as
    // patterns can match differently from one that takes them literally.
    const std::vector<std::string> words = {"sunset beach", "Birthday", "receipt", "harbour", "snow", "50%_off"};
    const std::vector<std::string> raw_exts = {"CR3", "nef", "ARW", "dng"};
    std::vector<GenPhoto> out;
    for (int i = 1; i <= count; ++i) {
        GenPhoto p;
        p.id = i;
        p.year = 2019 + pick(6);
        p.month = 1 + pick(12);
        // Stopping at 28 keeps the date valid in every month, February included.
        const int day = 1 + pick(28);
        // A coarse clock so that equal capture times happen and the id decides their order.
        p.taken_at = fmt::format("{}-{:02}-{:02} {:02}:{:02}:00", p.year, p.month, day, pick(24), 15 * pick(4));
        p.is_video = pick(12) == 0;
        const bool raw_name = !p.is_video && pick(5) == 0;
        p.raw_linked = raw_name && pick(3) == 0;
        p.name = p.is_video ? fmt::format("MOV_{:04}.mp4", i)
                 : raw_name ? fmt::format("IMG_{:04}.{}", i, raw_exts[pick(4)])
                            : fmt::format("IMG_{:04}.jpg", i);
        // Make and model come from one entry, so a model never appears without a make, though that
        // make may be the empty string. One photo in six, on average, has neither.
        if (pick(6) != 0) {
            const auto& cam = cameras[pick(static_cast<int>(cameras.size()))];
            p.make = cam.first;
            p.model = cam.second;
        }
        if (pick(3) != 0) p.lens = lenses[pick(static_cast<int>(lenses.size()))];
        if (pick(4) != 0) p.iso = std::vector<int64_t>{100, 200, 400, 800, 1600, 3200, 6400}[pick(7)];
        p.rating = pick(3) == 0 ? 1 + pick(5) : 0;
        if (pick(3) == 0) p.lat = 48.0 + pick(100) / 100.0;
        // Either coordinate can be present alone. With a latitude, a longitude follows about two
        // times in three (1/3 + 2/3 * 1/2); without one, about one time in three.
        if (pick(3) == 0 || (p.lat && pick(2) == 0)) p.lon = 2.0 + pick(100) / 100.0;
        p.folder_id = pick(4) == 0 ? std::nullopt : std::optional<int64_t>(1 + pick(3));
        p.batch_id = 1 + pick(5);
        p.source_path = fmt::format("/media/card/{}/{}", pick(2) ? "DCIM" : "Holiday Snow", p.name);
        if (pick(4) == 0) p.keywords = fmt::format("[\"{}\",\"family\"]", words[pick(static_cast<int>(words.size()))]);
        if (pick(8) == 0) p.title = words[pick(static_cast<int>(words.size()))];
        if (pick(8) == 0) p.description = "A day at the " + words[pick(static_cast<int>(words.size()))];
        const int t = pick(5);
        // 0 gives a row with no words, 1 a row with text, and 2 to 4 no row at all, so "no text
        // found" and "no row" both occur.
        if (t == 0) p.text = std::pair<int64_t, std::string>{0, ""};
        else if (t == 1) p.text = std::pair<int64_t, std::string>{4, "TOTAL " + words[pick(static_cast<int>(words.size()))]};
        out.push_back(std::move(p));
    }
    return out;
}

// Writes the photos, a thumbnail artifact for every third one and the recognised-text rows.
inline void insert_photos(catalog::Connection& conn, const std::vector<GenPhoto>& photos) {
    auto ok = conn.exec("BEGIN");
    ASSERT_TRUE(ok) << ok.error();
    for (const auto& p : photos) {
        // Multiplying by an odd number modulo 2^64 keeps different ids different, so no two photos
        // share a hash. The product fills at most 16 of the 64 digits, so each hash starts with 48
        // zeros and the thumbnail directory below is always "00".
        const std::string hash = fmt::format("{:064x}", static_cast<uint64_t>(p.id) * 0x9E3779B97F4A7C15ull);
        std::string sql = fmt::format(
            "INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, source_path, is_video, "
            "has_thumb, batch_id, folder_id, raw_linked, original_abs_path, camera_make, camera_model, lens_model, iso, "
            "rating, gps_lat, gps_lon, keywords, title, description) VALUES ({}, '{}', {}, '{}', {}, {}, '{}', {}, {}, "
            "{}, 1, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {});",
            p.id, hash, 1000 + p.id, p.taken_at, p.year, p.month, fmt::format("{}/{:02}/{}", p.year, p.month, p.name),
            sql_text(p.name), sql_text(p.source_path), p.is_video ? 1 : 0, sql_num(p.batch_id), sql_num(p.folder_id),
            p.raw_linked ? 1 : 0, p.raw_linked ? sql_text("/home/you/RAW/" + p.name) : "NULL", sql_text(p.make),
            sql_text(p.model), sql_text(p.lens), sql_num(p.iso), p.rating, sql_num(p.lat), sql_num(p.lon),
            sql_text(p.keywords), sql_text(p.title), sql_text(p.description));
        if (p.id % 3 == 0)
            sql += fmt::format("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES ({}, 'thumb', "
                               "'.orrerium/thumbs/{}/{}.jpg', 10);",
                               p.id, hash.substr(0, 2), hash);
        if (p.text)
            sql += fmt::format("INSERT INTO photo_text(photo_id, text, word_count, line_count) VALUES ({}, {}, {}, 1);",
                               p.id, sql_text(p.text->second), p.text->first);
        // The photo's row comes first in this batch, ahead of the rows that refer to its id. A
        // failed ASSERT returns from this function alone, before the COMMIT.
        ok = conn.exec(sql);
        ASSERT_TRUE(ok) << ok.error() << "\n" << sql;
    }
    ok = conn.exec("COMMIT");
    ASSERT_TRUE(ok) << ok.error();
}

// The grid order: capture time, then id, both newest first.
inline void grid_order(std::vector<const GenPhoto*>& photos) {
    std::sort(photos.begin(), photos.end(), [](const GenPhoto* a, const GenPhoto* b) {
        // The texts have a fixed width with zero padding, so comparing them as strings compares
        // the times: "2021-05-03 08:15:00" sorts ahead of "2021-05-03 08:00:00".
        if (a->taken_at != b->taken_at) return a->taken_at > b->taken_at;
        return a->id > b->id;
    });
}

class GeneratedLibrary : public testing_support::LibraryTest {
  protected:
    // The records as generated. Changes made later through SQL do not reach them.
    std::vector<GenPhoto> photos;

    void generate(int count) {
        photos = generate_photos(count);
        auto conn = catalog();
        insert_photos(conn, photos);
    }
};

}  // namespace browse_test
