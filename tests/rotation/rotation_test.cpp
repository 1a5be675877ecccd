// Turning photos through the commands the page sends, on a small library made at test time:
// the EXIF note of a JPEG read back by exiftool, the XMP side file of a RAW, undo, failures
// that must leave the photo as it was, refusals, and the counts of the rotation screens.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <span>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "rotation/rotation.h"
#include "rotation/note.h"
#include "library/folders.h"
#include "library/file_guard.h"
#include "support/derived_rows.h"
#include "support/killed_at_record.h"
#include "library/derived_copies.h"
#include "library/own_file.h"
#include "library/row_write.h"
#include "platform/digest.h"
#include "imaging/pictures.h"
#include "support/meta_fixtures.h"
#include "support/photo_fixtures.h"
#include "settings/settings.h"
#include "support/file_substitutes.h"
#include "support/library_consistency.h"
#include "support/killed_at_temporary.h"
#include "support/library_test.h"
#include "support/gate_wait.h"
#include "support/test_child.h"
#include "library/file_acts.h"
#include "library/move_intent.h"
#include "jobs/gate.h"
#include "catalog/catalog.h"
#include <sys/wait.h>

namespace rotation_rotation_test {

namespace fs = std::filesystem;
using core::Json;
using meta_fixtures::exiftool;

constexpr const char* kTiffNs = "http://ns.adobe.com/tiff/1.0/";

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}
std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class Rotation : public testing_support::LibraryTest {
  protected:
    static std::string hash_of(int64_t id) { return fmt::format("{:02x}", id) + std::string(62, 'a'); }
    fs::path file(const std::string& name) const { return lib / "2024" / name; }
    fs::path thumb(int64_t id) const { return library::bucketed_path(lib / ".orrerium" / "thumbs", hash_of(id)); }

    // A photo row whose library file is 2024/<name>.
    void add(int64_t id, const std::string& name, std::optional<int> orientation = 1, bool video = false) {
        exec(fmt::format(
            "INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, has_thumb, is_video, "
            "orientation) VALUES ({}, '{}', 1, '2024-01-01 00:00:00', 2024, 1, '2024/{}', '{}', 1, {}, {})",
            id, hash_of(id), name, name, video ? 1 : 0, orientation ? std::to_string(*orientation) : "NULL"));
        // The row describes the file written for it: the guard proves it before a note goes in.
        if (fs::is_regular_file(file(name))) {
            auto conn = catalog();
            testing_support::describe_file(conn, id, read_text(file(name)));
        }
    }
    void add_jpeg(int64_t id, const std::string& name, int orientation = 1, bool exif = true) {
        fs::create_directories(lib / "2024");
        photo_fixtures::card_jpeg(file(name), 64, 48,
                                  exif ? photo_fixtures::Notes{static_cast<uint16_t>(orientation), std::nullopt}
                                       : photo_fixtures::Notes{});
        add(id, name, orientation);
    }
    // A camera RAW as far as rotation sees one: bytes no EXIF reader knows, with a JPEG
    // preview inside.
    void add_raw(int64_t id, const std::string& name) {
        fs::create_directories(lib / "2024");
        std::vector<uint8_t> bytes = {'R', 'A', 'W', '0', 0, 1, 2, 3};
        const auto preview = picture_files::jpeg_bytes(64, 48);
        bytes.insert(bytes.end(), preview.begin(), preview.end());
        picture_files::write_file(file(name), bytes);
        add(id, name);
    }
    // A JPEG or a RAW as photo `id`, and the file its orientation note goes into (the JPEG
    // itself, or the RAW's side file).
    fs::path add_noted(int64_t id, bool raw) {
        const std::string name = fmt::format("IMG_{:04}.{}", id, raw ? "CR2" : "jpg");
        if (raw) add_raw(id, name);
        else add_jpeg(id, name);
        return raw ? fs::path(file(name)).replace_extension("xmp") : fs::path(file(name));
    }
    int64_t number(const std::string& sql) {
        auto conn = catalog();
        auto v = conn.query_int(sql);
        EXPECT_TRUE(v) << sql;
        return v && *v ? **v : -1;
    }
    std::string row(int64_t id) {
        auto conn = catalog();
        auto v = conn.query_text(fmt::format(
            "SELECT quote(previous_orientation)||'|'||quote(applied_orientation)||'|'||set_by||'|'||unconfirmed "
            "FROM photo_rotation WHERE photo_id={}",
            id));
        return v && *v ? **v : "(no row)";
    }
    int64_t exif_orientation(const fs::path& p) {
        const Json j = exiftool(p, "-Orientation");
        EXPECT_FALSE(j.is_null()) << "exiftool is installed by scripts/bootstrap";
        return j.is_object() && j.contains("Orientation") ? j["Orientation"].get<int64_t>() : -1;
    }
    Json turn(int64_t id, const std::string& how) { return ok("rotate_photo", {{"photoId", id}, {"turn", how}}); }
};

TEST_F(Rotation, AJpegTurnsByItsExifNoteOnlyAndExiftoolReadsTheNewValue) {
    add_jpeg(1, "a.jpg");
    exec("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES (1, 'screen', 's.jpg', 1), (1, 'thumb', 't.jpg', 1)");
    const auto pixels_before = photo_fixtures::read_back(file("a.jpg"))->pixels;

    Json s = turn(1, "right");
    EXPECT_EQ(s["orientation"], 6);
    EXPECT_EQ(s["previous"], 1);
    EXPECT_EQ(s["set_by"], "you");
    EXPECT_EQ(s["in_xside"], false);
    EXPECT_EQ(s["thumb_rebuilt"], true);
    EXPECT_FALSE(s["changed_at"].get<std::string>().empty());
    EXPECT_EQ(std::vector<std::string>({"photo_id", "orientation", "previous", "set_by", "in_xside", "thumb_rebuilt",
                                        "changed_at"}),
              [&] {
                  std::vector<std::string> keys;
                  for (auto& [k, v] : s.items()) keys.push_back(k);
                  return keys;
              }());
    EXPECT_EQ(exif_orientation(file("a.jpg")), 6);
    EXPECT_EQ(number("SELECT orientation FROM photos WHERE id=1"), 6);
    EXPECT_EQ(row(1), "1|6|you|0");
    // The pixels were never re-encoded, the photo keeps the identity it was imported with, the
    // catalog records the bytes the file holds now beside it, and no temporary file is left.
    EXPECT_EQ(photo_fixtures::read_back(file("a.jpg"))->pixels, pixels_before);
    EXPECT_EQ(catalog().query_text("SELECT hash||'|'||size||'|'||content_hash FROM photos WHERE id=1").value().value(),
              fmt::format("{}|{}|{}", hash_of(1), fs::file_size(file("a.jpg")),
                          platform::blake3_file(file("a.jpg")).value()));
    EXPECT_FALSE(fs::exists(file("a.qz_rotate_tmp.jpg")));
    // The new thumbnail stands upright: a landscape photo turned a quarter is portrait.
    auto small = photo_fixtures::read_back(thumb(1));
    ASSERT_TRUE(small);
    EXPECT_LT(small->width, small->height);
    EXPECT_EQ(number("SELECT COUNT(*) FROM artifacts WHERE photo_id=1 AND tier='screen'"), 0);
    EXPECT_EQ(number("SELECT COUNT(*) FROM artifacts WHERE photo_id=1 AND tier='thumb'"), 1);

    // Right again: 3, the first orientation kept as the one to go back to; then left: 6.
    s = turn(1, "right");
    EXPECT_EQ(s["orientation"], 3);
    EXPECT_EQ(s["previous"], 1);
    EXPECT_EQ(exif_orientation(file("a.jpg")), 3);
    s = turn(1, "left");
    EXPECT_EQ(s["orientation"], 6);
    EXPECT_EQ(exif_orientation(file("a.jpg")), 6);
    s = turn(1, "upside_down");
    EXPECT_EQ(s["orientation"], 8);
    EXPECT_EQ(exif_orientation(file("a.jpg")), 8);
}

// A turned photo's thumbnail is made again and its row follows the new file: the guard proves
// a derived copy by the length and content its row records, so a row left at the old bytes kept
// the thumbnail, and with it the photo, from the Trash.
TEST_F(Rotation, ATurnedPhotosThumbnailRowFollowsTheNewFileSoThePhotoCanStillGo) {
    add_jpeg(1, "a.jpg");
    write_text(thumb(1), "the thumbnail made before the turn");
    exec(fmt::format("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES (1, 'original_copy', '2024/a.jpg', "
                     "{})",
                     fs::file_size(file("a.jpg"))));
    {
        auto conn = catalog();
        testing_support::record_derived_copy(conn, lib, 1, "thumb", fs::relative(thumb(1), lib).string());
    }

    EXPECT_EQ(turn(1, "right")["thumb_rebuilt"], true);
    EXPECT_EQ(number("SELECT bytes FROM artifacts WHERE photo_id=1 AND tier='thumb'"),
              static_cast<int64_t>(fs::file_size(thumb(1))));

    const Json out = ok("delete_photo", Json{{"photoId", 1}});
    EXPECT_EQ(out["photos_removed"], 1) << out.dump();
    EXPECT_FALSE(fs::exists(file("a.jpg"))) << out.dump();
    EXPECT_FALSE(fs::exists(thumb(1)));
    EXPECT_EQ(number("SELECT COUNT(*) FROM photos"), 0);
}

TEST_F(Rotation, AnOldThumbnailGoesOnlyWhenItIsTheOneItsRowRecords) {
    consistency.opt_out("the cases stand files their rows do not describe at thumbnail names; the library is checked "
                        "once they are taken away");
    const fs::path aside = home.base() / "aside.jpg";
    write_text(aside, "the user's own picture");
    enum class Row { None, OtherBytes, Proven };
    const struct {
        const char* name;
        Row row;
        bool link;
        bool replaced;
    } cases[] = {
        {"a file no row names", Row::None, false, false},
        {"a recorded thumbnail holding other bytes", Row::OtherBytes, false, false},
        {"a link where the thumbnail was", Row::Proven, true, false},
        {"the recorded thumbnail", Row::Proven, false, true},
    };
    int64_t id = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        ++id;
        add_jpeg(id, fmt::format("p{}.jpg", id));
        const std::string old_bytes = "the thumbnail standing before the turn";
        if (k.link) {
            fs::create_directories(thumb(id).parent_path());
            fs::create_symlink(aside, thumb(id));
        } else {
            write_text(thumb(id), old_bytes);
        }
        if (k.row != Row::None) {
            const std::string hash = k.row == Row::Proven ? *library::copy_facts(thumb(id)).hash : std::string(64, 'f');
            exec(fmt::format("INSERT INTO artifacts(photo_id, tier, rel_path, bytes, content_hash) VALUES ({}, 'thumb', "
                             "'{}', {}, '{}')",
                             id, thumb(id).lexically_relative(lib).string(), fs::file_size(thumb(id)), hash));
        }

        const Json out = turn(id, "right");
        EXPECT_EQ(out["orientation"], 6) << out.dump();  // the turn itself goes on
        EXPECT_EQ(exif_orientation(file(fmt::format("p{}.jpg", id))), 6);
        EXPECT_EQ(out["thumb_rebuilt"], k.replaced) << out.dump();
        if (k.replaced) {
            EXPECT_FALSE(out.contains("thumb_kept")) << out.dump();
            EXPECT_NE(read_text(thumb(id)), old_bytes);
            EXPECT_EQ(number(fmt::format("SELECT bytes FROM artifacts WHERE photo_id={} AND tier='thumb'", id)),
                      static_cast<int64_t>(fs::file_size(thumb(id))));
        } else {
            ASSERT_TRUE(out.contains("thumb_kept")) << out.dump();
            EXPECT_NE(out["thumb_kept"].get<std::string>().find(thumb(id).lexically_relative(lib).string()),
                      std::string::npos)
                << out.dump();
            if (k.link) EXPECT_TRUE(fs::is_symlink(thumb(id)));
            else EXPECT_EQ(read_text(thumb(id)), old_bytes);
            EXPECT_EQ(read_text(aside), "the user's own picture");
            fs::remove(thumb(id));
            exec(fmt::format("DELETE FROM artifacts WHERE photo_id={} AND tier='thumb'", id));
        }
    }
    EXPECT_TRUE(testing_support::library_is_consistent(lib, c.state.settings_copy()));
}

// A thumbnail that took a name of its own (another file stood at its content's name when it was
// made) is the photo's thumbnail wherever it stands: the turn puts the new one at that very place.
// Made at the content's name once that name was free again, it left the old one behind with no
// row naming it; with the other file still there, the photo kept a thumbnail of the old
// orientation.
TEST_F(Rotation, AThumbnailUnderANameOfItsOwnIsTheOneTheTurnReplaces) {
    const fs::path aside = home.base() / "aside.jpg";
    write_text(aside, "the user's own picture");
    enum class AtContentName { Nothing, AnotherFile, ALink };
    const struct {
        const char* name;
        AtContentName there;
    } cases[] = {
        {"the content's name free again", AtContentName::Nothing},
        {"another program's file still at the content's name", AtContentName::AnotherFile},
        {"a link still at the content's name", AtContentName::ALink},
    };
    const std::string stranger = "another program's file at the content's name";
    const auto own_thumb = [&](int64_t id) {
        fs::path own = thumb(id);
        own.replace_filename(fmt::format("{}.0123456789ab.jpg", hash_of(id)));
        return own;
    };
    int64_t id = 0;
    for (const auto& k : cases) {
        ++id;
        add_jpeg(id, fmt::format("p{}.jpg", id));
        write_text(own_thumb(id), "the thumbnail made beside the other file");
        if (k.there == AtContentName::AnotherFile) write_text(thumb(id), stranger);
        if (k.there == AtContentName::ALink) fs::create_symlink(aside, thumb(id));
        auto conn = catalog();
        testing_support::record_derived_copy(conn, lib, id, "thumb", own_thumb(id).lexically_relative(lib).string());
    }
    // The other files at the content's names are the setup's own; what the turns leave is checked
    // at the end.
    setup_done();

    id = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        ++id;
        const fs::path own = own_thumb(id);
        const Json out = turn(id, "right");
        EXPECT_EQ(out["orientation"], 6) << out.dump();
        EXPECT_EQ(out["thumb_rebuilt"], true) << out.dump();
        EXPECT_FALSE(out.contains("thumb_kept")) << out.dump();
        EXPECT_EQ(catalog()
                      .query_text(fmt::format("SELECT rel_path FROM artifacts WHERE photo_id={} AND tier='thumb'", id))
                      .value()
                      .value_or("(no row)"),
                  own.lexically_relative(lib).string());
        const auto small = photo_fixtures::read_back(own);
        EXPECT_TRUE(small) << "the new thumbnail stands at the place its row records";
        if (small) EXPECT_LT(small->width, small->height);
        EXPECT_EQ(number(fmt::format("SELECT bytes FROM artifacts WHERE photo_id={} AND tier='thumb'", id)),
                  static_cast<int64_t>(fs::file_size(own)));
        switch (k.there) {
            case AtContentName::Nothing: EXPECT_FALSE(fs::exists(fs::symlink_status(thumb(id)))); break;
            case AtContentName::AnotherFile: EXPECT_EQ(read_text(thumb(id)), stranger); break;
            case AtContentName::ALink: EXPECT_TRUE(fs::is_symlink(thumb(id))); break;
        }
    }
    EXPECT_EQ(read_text(aside), "the user's own picture");
}

TEST_F(Rotation, PngTiffAndWebpCarryTheNoteToo) {
    int64_t id = 1;
    for (const std::string name : {"scan.png", "scan.tif", "scan.TIFF", "shot.webp"}) {
        SCOPED_TRACE(name);
        fs::create_directories(lib / "2024");
        ASSERT_TRUE(picture_files::write_card(file(name), 40, 30));
        const auto pixels = photo_fixtures::read_back(file(name))->pixels;
        add(id, name);
        Json s = turn(id, "right");
        EXPECT_EQ(s["orientation"], 6);
        EXPECT_EQ(s["thumb_rebuilt"], true);
        EXPECT_EQ(exif_orientation(file(name)), 6);
        EXPECT_EQ(photo_fixtures::read_back(file(name))->pixels, pixels);
        auto small = photo_fixtures::read_back(thumb(id));
        ASSERT_TRUE(small);
        EXPECT_LT(small->width, small->height);
        ++id;
    }
}

TEST_F(Rotation, MirroredOddAndMissingOrientationsFollowTheTable) {
    add_jpeg(1, "mirrored.jpg", 2);
    EXPECT_EQ(turn(1, "right")["orientation"], 7);
    for (int stored : {0, 9}) {
        SCOPED_TRACE(stored);
        const int64_t id = 10 + stored;
        add_jpeg(id, fmt::format("odd{}.jpg", stored), 1);
        exec(fmt::format("UPDATE photos SET orientation={} WHERE id={}", stored, id));
        EXPECT_EQ(turn(id, "right")["orientation"], 6);
    }
    // A JPEG without any EXIF block gains one holding the orientation.
    add_jpeg(3, "bare.jpg", 1, false);
    {
        auto image = Exiv2::ImageFactory::open(file("bare.jpg").string());
        image->clearMetadata();
        image->writeMetadata();
        auto conn = catalog();
        testing_support::describe_file(conn, 3, read_text(file("bare.jpg")));  // the row follows the stripped file
    }
    ASSERT_TRUE(exiftool(file("bare.jpg"), "-Orientation").is_object());
    EXPECT_FALSE(exiftool(file("bare.jpg"), "-Orientation").contains("Orientation"));
    EXPECT_EQ(turn(3, "left")["orientation"], 8);
    EXPECT_EQ(exif_orientation(file("bare.jpg")), 8);

    // The whole table, every value and every turn.
    using rotation::Turn;
    const uint16_t right[] = {6, 7, 8, 5, 2, 3, 4, 1}, half[] = {3, 4, 1, 2, 7, 8, 5, 6}, left[] = {8, 5, 6, 7, 4, 1, 2, 3};
    for (uint16_t o = 1; o <= 8; ++o) {
        EXPECT_EQ(rotation::apply_turn(o, Turn::Right), right[o - 1]) << o;
        EXPECT_EQ(rotation::apply_turn(o, Turn::UpsideDown), half[o - 1]) << o;
        EXPECT_EQ(rotation::apply_turn(o, Turn::Left), left[o - 1]) << o;
        EXPECT_EQ(rotation::turn_between(o, right[o - 1]), Turn::Right);
        EXPECT_EQ(rotation::turn_between(o, left[o - 1]), Turn::Left);
    }
    EXPECT_EQ(rotation::turn_between(1, 2), Turn::UpsideDown);  // a mirroring is no turn
}

// While the note is being written, another job moves the photo to its new place, or another
// program puts a file of its own at the photo's name: the new bytes never take a name that no
// longer leads to the file proven, and the catalog never records bytes the photo's file does
// not hold.
TEST_F(Rotation, APhotoMovedOrReplacedWhileItsNoteIsWrittenIsNeverWrittenOver) {
    consistency.opt_out("the second case stands another program's file at the photo's place; the library is checked "
                        "whole once the photo's bytes are back");
    const struct {
        const char* name;
        bool moved_by_a_job;  // else another program's file takes its name
    } cases[] = {
        {"moved to its new place by another job", true},
        {"its name taken by another program's file", false},
    };
    int64_t id = 1;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string name = fmt::format("IMG_{:04}.jpg", id);
        add_jpeg(id, name);
        const fs::path place = file(name);
        const std::string bytes = read_text(place);
        const fs::path moved = lib / "2024" / "moved" / name;
        const std::string theirs = "another program's file";
        bool acted = false;
        own_file::observe_temporary_written([&](const fs::path&) {
            if (acted) return;
            acted = true;
            fs::create_directories(moved.parent_path());
            fs::rename(place, moved);
            if (k.moved_by_a_job) exec(fmt::format("UPDATE photos SET rel_path='2024/moved/{}' WHERE id={}", name, id));
            else write_text(place, theirs);
        });
        const Json answer = c.call("rotate_photo", {{"photoId", id}, {"turn", "right"}}).value_or(Json());
        own_file::observe_temporary_written({});
        ASSERT_TRUE(acted);
        EXPECT_TRUE(answer.is_null()) << answer.dump();
        EXPECT_EQ(read_text(moved), bytes);
        if (k.moved_by_a_job) EXPECT_FALSE(fs::exists(place));
        else EXPECT_EQ(read_text(place), theirs);
        EXPECT_EQ(number(fmt::format("SELECT orientation FROM photos WHERE id={}", id)), 1);
        EXPECT_EQ(row(id), "(no row)");
        EXPECT_EQ(number("SELECT COUNT(*) FROM file_intents"), 0);
        if (!k.moved_by_a_job) {
            fs::remove(place);
            fs::rename(moved, place);
        }
        EXPECT_TRUE(testing_support::library_is_consistent(lib, c.state.settings_copy()));
        ++id;
    }
}

TEST_F(Rotation, AnotherFileAtThePhotosPlaceIsNeverWrittenInto) {
    add_jpeg(1, "a.jpg");
    add_jpeg(2, "b.jpg");
    turn(2, "right");  // photo 2 has a turn to undo
    consistency.opt_out("each case stands another file at the photo's place; the library is checked whole once "
                        "the photo's bytes are back");
    const struct {
        const char* command;
        int64_t id;
        const char* name;
        const char* rotation_row;
    } commands[] = {
        {"rotate_photo", 1, "a.jpg", "(no row)"},
        {"rotation_undo", 2, "b.jpg", "1|6|you|0"},
    };
    for (const auto& cmd : commands) {
        const fs::path place = file(cmd.name);
        const std::string bytes = read_text(place);
        const int64_t orientation = number(fmt::format("SELECT orientation FROM photos WHERE id={}", cmd.id));
        for (const auto& sub : testing_support::file_substitutes()) {
            SCOPED_TRACE(std::string(cmd.command) + ": " + sub.name);
            sub.apply(place, bytes, home.base() / "aside.jpg");
            const bool link = fs::is_symlink(place);
            const std::string standing = link ? "" : read_text(place);
            Json args = {{"photoId", cmd.id}};
            if (std::string_view(cmd.command) == "rotate_photo") args["turn"] = "right";
            const std::string sentence = refused(cmd.command, args);
            EXPECT_TRUE(sentence.starts_with("Orrerium did not change ")) << sentence;
            EXPECT_NE(sentence.find(cmd.name), std::string::npos) << sentence;
            EXPECT_NE(sentence.find(sub.what), std::string::npos) << sentence;
            EXPECT_TRUE(sentence.ends_with("Nothing was changed.")) << sentence;
            if (link) {
                EXPECT_TRUE(fs::is_symlink(place));
                EXPECT_EQ(read_text(home.base() / "aside.jpg"), bytes);  // nothing written through the link
            } else {
                EXPECT_EQ(read_text(place), standing);
            }
            EXPECT_EQ(number(fmt::format("SELECT orientation FROM photos WHERE id={}", cmd.id)), orientation);
            EXPECT_EQ(row(cmd.id), cmd.rotation_row);
            testing_support::restore_file(place, bytes);
            EXPECT_TRUE(testing_support::library_is_consistent(lib, c.state.settings_copy()));
        }
    }
    // With their own bytes back both turn as ever.
    EXPECT_EQ(turn(1, "right")["orientation"], 6);
    EXPECT_EQ(ok("rotation_undo", {{"photoId", 2}})["orientation"], 1);
}

// A RAW's turn is noted beside it and its new thumbnail is made from its file: another file at
// its place (another RAW's, other bytes, a link) is refused before anything is written, so no
// side file is left beside it and no thumbnail of that file is recorded as the photo's.
TEST_F(Rotation, ARawWithAnotherFileAtItsPlaceIsNotTurned) {
    add_raw(1, "IMG_0001.CR2");
    consistency.opt_out("each case stands another file at the photo's place; the library is checked whole once "
                        "the photo's bytes are back");
    const fs::path place = file("IMG_0001.CR2"), side = file("IMG_0001.xmp");
    const std::string bytes = read_text(place);
    std::vector<uint8_t> other = {'R', 'A', 'W', '0', 9, 9, 9, 9};
    const auto tall = picture_files::jpeg_bytes(30, 90);
    other.insert(other.end(), tall.begin(), tall.end());
    std::vector<std::pair<std::string, std::string>> cases;  // what stands there, what the refusal says
    for (const auto& sub : testing_support::file_substitutes()) cases.emplace_back(sub.name, sub.what);
    cases.emplace_back("another RAW's file", "bytes where the catalog records");
    for (const auto& [name, what] : cases) {
        SCOPED_TRACE(name);
        if (name == "another RAW's file") picture_files::write_file(place, other);
        else
            for (const auto& sub : testing_support::file_substitutes())
                if (name == sub.name) sub.apply(place, bytes, home.base() / "aside.CR2");
        const std::string thumb_before = fs::exists(thumb(1)) ? read_text(thumb(1)) : "(none)";
        const std::string sentence = refused("rotate_photo", {{"photoId", 1}, {"turn", "right"}});
        EXPECT_NE(sentence.find("IMG_0001.CR2"), std::string::npos) << sentence;
        EXPECT_NE(sentence.find(what), std::string::npos) << sentence;
        EXPECT_TRUE(sentence.ends_with("Nothing was changed.")) << sentence;
        EXPECT_FALSE(fs::exists(fs::symlink_status(side))) << "no side file beside another file";
        EXPECT_EQ(fs::exists(thumb(1)) ? read_text(thumb(1)) : "(none)", thumb_before);
        EXPECT_EQ(number("SELECT orientation FROM photos WHERE id=1"), 1);
        EXPECT_EQ(row(1), "(no row)");
        testing_support::restore_file(place, bytes);
        EXPECT_TRUE(testing_support::library_is_consistent(lib, c.state.settings_copy()));
    }
    // With its own bytes back it turns as ever.
    EXPECT_EQ(turn(1, "right")["orientation"], 6);
    EXPECT_TRUE(fs::exists(side));
}

TEST_F(Rotation, UndoGoesBackToTheFirstOrientationInOneStepAndRemovesTheRecord) {
    add_jpeg(1, "a.jpg");
    turn(1, "right");
    turn(1, "right");
    Json undone = ok("rotation_undo", {{"photoId", 1}});
    EXPECT_EQ(undone["orientation"], 1);
    EXPECT_EQ(undone["previous"], 1);
    EXPECT_EQ(undone["thumb_rebuilt"], true);
    EXPECT_EQ(exif_orientation(file("a.jpg")), 1);
    EXPECT_EQ(number("SELECT orientation FROM photos WHERE id=1"), 1);
    EXPECT_EQ(row(1), "(no row)");
    auto small = photo_fixtures::read_back(thumb(1));
    ASSERT_TRUE(small);
    EXPECT_GT(small->width, small->height);

    Json state = ok("rotation_state", {{"photoId", 1}});
    EXPECT_EQ(state.dump(), R"({"orientation":1,"set_by":"","changed_at":"","unconfirmed":false,"can_undo":false,)"
                            R"("can_rotate":true,"refusal":""})");
    // Nothing more to undo, and a photo never turned has nothing either.
    EXPECT_TRUE(ok("rotation_undo", {{"photoId", 1}}).is_null());
    add_jpeg(2, "b.jpg");
    EXPECT_TRUE(ok("rotation_undo", {{"photoId", 2}}).is_null());
    // A row that only carries the open-check mark: shown, but nothing to undo.
    exec("INSERT INTO photo_rotation(photo_id, unconfirmed) VALUES (2, 1)");
    state = ok("rotation_state", {{"photoId", 2}});
    EXPECT_EQ(state["unconfirmed"], true);
    EXPECT_EQ(state["can_undo"], false);
    EXPECT_TRUE(ok("rotation_undo", {{"photoId", 2}}).is_null());
    EXPECT_EQ(row(2), "NULL|NULL||1");
}

TEST_F(Rotation, AFailedSecondTurnOrUndoLeavesTheFirstTurnUndoable) {
    add_jpeg(1, "a.jpg");
    turn(1, "right");
    const std::string recorded = row(1);
    const auto bytes = picture_files::read_file(file("a.jpg"));
    // The photo's file, as its row describes it, now holds bytes the EXIF writer cannot rewrite.
    const std::vector<uint8_t> unwritable{0xFF, 0xD8, 0xFF, 0xE1, 0x00};
    const auto describe = [&](const std::vector<uint8_t>& b) {
        picture_files::write_file(file("a.jpg"), b);
        auto conn = catalog();
        testing_support::describe_file(conn, 1, std::string(b.begin(), b.end()));
        setup_done();
    };
    describe(unwritable);

    const std::string second = refused("rotate_photo", {{"photoId", 1}, {"turn", "right"}});
    EXPECT_TRUE(second.starts_with("Could not rotate \u201ca.jpg\u201d. the orientation note could not be written"))
        << second;
    EXPECT_EQ(row(1), recorded);
    EXPECT_EQ(picture_files::read_file(file("a.jpg")), unwritable);
    EXPECT_EQ(number("SELECT orientation FROM photos WHERE id=1"), 6);

    const std::string undo = refused("rotation_undo", {{"photoId", 1}});
    EXPECT_TRUE(undo.starts_with("Could not rotate \u201ca.jpg\u201d.")) << undo;
    EXPECT_EQ(row(1), recorded);
    EXPECT_EQ(ok("rotation_state", {{"photoId", 1}})["can_undo"], true);
    EXPECT_EQ(number("SELECT COUNT(*) FROM file_intents"), 0);

    describe(bytes);
    EXPECT_EQ(ok("rotation_undo", {{"photoId", 1}})["orientation"], 1);
    EXPECT_EQ(exif_orientation(file("a.jpg")), 1);
    EXPECT_EQ(row(1), "(no row)");

    // A file whose EXIF block cannot be rewritten: the turn fails and no row is left behind.
    picture_files::write_file(file("broken.jpg"), std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xE1, 0x00});
    add(2, "broken.jpg");
    const std::string broken = refused("rotate_photo", {{"photoId", 2}, {"turn", "left"}});
    EXPECT_TRUE(broken.starts_with("Could not rotate \u201cbroken.jpg\u201d. the orientation note could not be written"))
        << broken;
    EXPECT_EQ(row(2), "(no row)");
    EXPECT_FALSE(fs::exists(file("broken.qz_rotate_tmp.jpg")));
}

TEST_F(Rotation, FormatsWithoutAPlaceForTheNoteAreRefusedAndNothingChanges) {
    struct Case {
        std::string name;
        bool video;
        std::string sentence;
    };
    const std::vector<Case> cases = {
        {"scan.bmp", false,
         "Orrerium cannot write an orientation note into a .bmp file, so it will not pretend to turn it."},
        {"anim.GIF", false,
         "Orrerium cannot write an orientation note into a .gif file, so it will not pretend to turn it."},
        {"phone.heic", false,
         "Orrerium cannot write an orientation note into a .heic file, so it will not pretend to turn it."},
        {"noext", false, "Orrerium cannot write an orientation note into a . file, so it will not pretend to turn it."},
        {"clip.mov", true, "Videos cannot be turned. Orrerium only changes a photo's orientation note."},
    };
    int64_t id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(lib / "2024");
        picture_files::write_file(file(c.name), picture_files::jpeg_bytes(8, 8));
        const auto bytes = picture_files::read_file(file(c.name));
        add(id, c.name, 1, c.video);
        EXPECT_EQ(refused("rotate_photo", {{"photoId", id}, {"turn", "right"}}), c.sentence);
        EXPECT_EQ(picture_files::read_file(file(c.name)), bytes);
        EXPECT_EQ(row(id), "(no row)");
        EXPECT_EQ(number(fmt::format("SELECT orientation FROM photos WHERE id={}", id)), 1);
        Json state = ok("rotation_state", {{"photoId", id}});
        EXPECT_EQ(state["can_rotate"], false);
        EXPECT_EQ(state["refusal"], c.sentence);
        ++id;
    }
    EXPECT_EQ(refused("rotate_photo", {{"photoId", 99}, {"turn", "right"}}), "There is no photo 99 in the catalog.");
    EXPECT_EQ(refused("rotation_state", {{"photoId", 99}}), "There is no photo 99 in the catalog.");
}

TEST_F(Rotation, ARawGetsAFreshSideFileThenEditsItAndItsThumbnailShowsTheNote) {
    add_raw(1, "IMG_0001.CR2");
    const auto raw_bytes = picture_files::read_file(file("IMG_0001.CR2"));
    Json s = turn(1, "right");
    EXPECT_EQ(s["in_xside"], true);
    EXPECT_EQ(s["orientation"], 6);
    EXPECT_EQ(s["thumb_rebuilt"], true);
    const fs::path side = file("IMG_0001.xmp");
    EXPECT_EQ(read_text(side), std::string("<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
                                           "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"Orrerium\">\n"
                                           " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
                                           "  <rdf:Description rdf:about=\"\" xmlns:tiff=\"") +
                                   kTiffNs +
                                   "\" tiff:Orientation=\"6\"/>\n"
                                   " </rdf:RDF>\n"
                                   "</x:xmpmeta>\n"
                                   "<?xpacket end=\"w\"?>\n");
    EXPECT_EQ(exif_orientation(side), 6);
    EXPECT_EQ(picture_files::read_file(file("IMG_0001.CR2")), raw_bytes);  // the RAW itself is never written
    EXPECT_EQ(number("SELECT COUNT(*) FROM photo_companions WHERE photo_id=1 AND kind='xside' AND staged=0 AND path='" +
                     side.string() + "' AND bytes=" + std::to_string(fs::file_size(side)) + " AND length(hash)=64"),
              1);
    auto small = photo_fixtures::read_back(thumb(1));
    ASSERT_TRUE(small);
    EXPECT_LT(small->width, small->height);

    // The second turn edits the same file and registers nothing new; its thumbnail shows the
    // note's orientation (upside down: landscape again), not the last turn alone.
    s = turn(1, "right");
    EXPECT_EQ(s["orientation"], 3);
    EXPECT_EQ(exif_orientation(side), 3);
    EXPECT_EQ(number("SELECT COUNT(*) FROM photo_companions"), 1);
    // Its row describes the file as the second turn left it, so the next writer proves it.
    EXPECT_EQ(number("SELECT COUNT(*) FROM photo_companions WHERE path='" + side.string() +
                     "' AND bytes=" + std::to_string(fs::file_size(side)) + " AND hash='" +
                     *platform::blake3_file(side) + "'"),
              1);
    small = photo_fixtures::read_back(thumb(1));
    ASSERT_TRUE(small);
    EXPECT_GT(small->width, small->height);
    // Undo writes 1 into the side file and removes the record.
    EXPECT_EQ(ok("rotation_undo", {{"photoId", 1}})["orientation"], 1);
    EXPECT_EQ(exif_orientation(side), 1);
    EXPECT_EQ(occurrences(read_text(side), "tiff:Orientation"), 1u);
    EXPECT_EQ(row(1), "(no row)");
}

// A reorganise that proved a RAW's side file an instant before a turn's new bytes took its
// name carries the file on by that name into the photo's new folder, and its row with it, before
// the turn's catalog step. The row still records what the turn wrote, wherever it names the
// file by then, so the next turn proves the side file and goes ahead.
TEST_F(Rotation, ASideFileCarriedOnWhileItsTurnLandedIsRecordedWhereItNowStands) {
    add_raw(1, "IMG_0001.CR2");
    turn(1, "right");
    const fs::path side = file("IMG_0001.xmp"), carried = lib / "2025" / "IMG_0001.xmp";
    fs::create_directories(carried.parent_path());
    own_file::observe_temporary_placed([&](const fs::path& target) {
        if (target != side) return;
        fs::rename(side, carried);
        auto other = catalog();
        EXPECT_TRUE(other.exec(fmt::format("UPDATE photo_companions SET path='{}' WHERE path='{}'", carried.string(),
                                           side.string())));
    });
    const Json s = turn(1, "right");
    own_file::observe_temporary_placed({});
    EXPECT_EQ(s["orientation"], 3);
    ASSERT_TRUE(fs::is_regular_file(carried));
    EXPECT_EQ(exif_orientation(carried), 3);
    auto conn = catalog();
    auto recorded = conn.query_text("SELECT path || '|' || bytes || '|' || hash FROM photo_companions WHERE photo_id=1");
    ASSERT_TRUE(recorded && *recorded);
    EXPECT_EQ(**recorded, fmt::format("{}|{}|{}", carried.string(), fs::file_size(carried), *platform::blake3_file(carried)));

    EXPECT_EQ(turn(1, "right")["orientation"], 8);
    EXPECT_EQ(exif_orientation(carried), 8);
}

// Another program writes a RAW's side file the instant the first turn's new one has taken its
// name. The side file's row records the bytes the turn wrote, not what stood there when the
// row was written: once the other program has put the turn's bytes back, the next turn proves
// the side file as the one it wrote and goes ahead.
TEST_F(Rotation, ANewSideFilesRowRecordsTheBytesTheTurnWroteNotWhatTookTheirPlace) {
    add_raw(1, "IMG_0001.CR2");
    const fs::path side = file("IMG_0001.xmp");
    const std::string theirs = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>\n";
    std::string ours;
    own_file::observe_temporary_placed([&](const fs::path& target) {
        if (target != side || !ours.empty()) return;
        ours = read_text(side);
        write_text(side, theirs);
    });
    const Json first = turn(1, "right");
    own_file::observe_temporary_placed({});
    ASSERT_FALSE(ours.empty());
    EXPECT_EQ(first["orientation"], 6);
    const auto digest = [](const std::string& bytes) {
        return platform::blake3_hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    };
    auto conn = catalog();
    auto recorded = conn.query_text("SELECT bytes || '|' || hash FROM photo_companions WHERE photo_id=1");
    ASSERT_TRUE(recorded && *recorded);
    EXPECT_EQ(**recorded, fmt::format("{}|{}", ours.size(), digest(ours)));

    // The other program's bytes taken away: the side file is the turn's own again.
    write_text(side, ours);
    EXPECT_EQ(turn(1, "right")["orientation"], 3);
    EXPECT_EQ(exif_orientation(side), 3);
}

// A turn rewrites the note in place: while other work holds the work gate (a reorganise moving
// the photo and its side file, say) every command that turns or puts back a photo is refused
// with the sentence naming that work, and the file, its side file and the rows stay as they
// were. Once the work has given the gate back the same turn goes ahead.
TEST_F(Rotation, TurnsAndUndoWaitForOtherWorkThatHoldsTheGate) {
    const fs::path jpeg = add_noted(1, false), side = add_noted(2, true);
    ASSERT_EQ(turn(1, "right")["orientation"], 6);
    ASSERT_EQ(turn(2, "right")["orientation"], 6);
    exec("UPDATE photo_rotation SET set_by='auto' WHERE photo_id=2");
    const std::string jpeg_before = read_text(jpeg), side_before = read_text(side);
    const std::string rows_before = row(1) + "/" + row(2);

    struct Case {
        const char* command;
        Json args;
    };
    const Case cases[] = {
        {"rotate_photo", {{"photoId", 1}, {"turn", "left"}}},
        {"rotate_photo", {{"photoId", 2}, {"turn", "left"}}},
        {"rotate_photos", {{"photoIds", {1, 2}}, {"turn", "upside_down"}}},
        {"rotation_undo", {{"photoId", 1}}},
        {"rotation_undo_run", Json::object()},
    };
    {
        auto held = jobs::enter_work_gate(c.state, jobs::GateHolder{"restructure", "Reorganising your library", "Layout"});
        ASSERT_TRUE(held) << held.error();
        for (const Case& k : cases) {
            SCOPED_TRACE(k.command + std::string(" ") + k.args.dump());
            EXPECT_EQ(refused(k.command, k.args),
                      "Reorganising your library is running \u2014 pause or finish it on the Layout page first.");
            EXPECT_EQ(read_text(jpeg), jpeg_before);
            EXPECT_EQ(read_text(side), side_before);
            EXPECT_EQ(row(1) + "/" + row(2), rows_before);
            EXPECT_EQ(number("SELECT COUNT(*) FROM photos WHERE orientation=6"), 2);
            EXPECT_EQ(number("SELECT COUNT(*) FROM file_intents"), 0);
        }
        // The gate is still the holder's: the refusals took nothing from it.
        EXPECT_TRUE(c.state.work_gate->load());
    }
    EXPECT_FALSE(c.state.work_gate->load());
    EXPECT_EQ(turn(1, "left")["orientation"], 1);
    EXPECT_EQ(exif_orientation(jpeg), 1);
    EXPECT_EQ(ok("rotation_undo_run"), 1);
    EXPECT_EQ(row(2), "(no row)");
    EXPECT_FALSE(c.state.work_gate->load());
}

// A RAW's derived copies show it as it was before a turn: each goes with its row, its file with
// it, so that nothing is left at a copy's name for the next render to take for the turned photo.
// A copy another photo's row also names stays with that row, and a file at a copy's place that
// is not the copy recorded (other bytes) stays as it is; only its row goes.
TEST_F(Rotation, ATurnRetiresTheRawsDerivedCopiesWithTheirFiles) {
    add_raw(1, "IMG_0001.CR2");
    add_raw(2, "IMG_0002.CR2");
    const auto copy = [&](int64_t id, const char* tier, const std::string& under, const std::string& bytes) {
        const fs::path at = library::bucketed_path(lib / ".orrerium" / "derived" / under, hash_of(id));
        write_text(at, bytes);
        auto conn = catalog();
        library::put_derived_artifact(conn, id, tier, library::rel_path_under(lib, at), at);
        return at;
    };
    const fs::path full = copy(1, "full", "full", "photo 1's Quick-View Copy");
    const fs::path screen = copy(1, "screen", "screen", "photo 1's screen copy");
    const fs::path hq = copy(1, "hq", "hq", "photo 1's hq copy");
    // Photo 2, of the same content, shares photo 1's hq copy.
    exec(fmt::format("UPDATE photos SET hash='{}' WHERE id=2", hash_of(1)));
    exec(fmt::format("INSERT INTO artifacts(photo_id, tier, rel_path, bytes, content_hash) SELECT 2, tier, rel_path, "
                     "bytes, content_hash FROM artifacts WHERE photo_id=1 AND tier='hq'"));
    setup_done();
    // Photo 1's screen copy has other bytes since its row was written.
    write_text(screen, "someone else's bytes");
    setup_done();

    turn(1, "right");
    EXPECT_EQ(number("SELECT COUNT(*) FROM artifacts WHERE photo_id=1 AND tier IN ('full','screen','hq','daily')"), 0);
    EXPECT_FALSE(fs::exists(full));
    EXPECT_EQ(read_text(screen), "someone else's bytes");
    EXPECT_EQ(read_text(hq), "photo 1's hq copy");
    EXPECT_EQ(number("SELECT COUNT(*) FROM artifacts WHERE photo_id=2 AND tier='hq'"), 1);
    EXPECT_EQ(number("SELECT COUNT(*) FROM file_intents"), 0);
    // The file that was not the copy is the test's own: it goes as it came.
    fs::remove(screen);
    setup_done();
    EXPECT_TRUE(testing_support::library_is_consistent(lib, c.state.settings_copy()));
}

// A derived copy's retirement killed between its steps is settled at the next launch: killed
// with the copy set aside and its row still there, the copy comes back under its row; killed
// with the row gone, the very copy set aside is removed. Either way nothing is left under the
// hidden name, no file stands that no row names and no row names a missing file.
TEST_F(Rotation, ARetirementKilledBetweenItsStepsIsSettledAtTheNextLaunch) {
    library::register_retired_copy_recovery();
    const struct {
        const char* name;
        library::RetireStep at;
        bool row_stays;
    } cases[] = {
        {"killed with the copy set aside", library::RetireStep::SetAside, true},
        {"killed with the row gone", library::RetireStep::RowGone, false},
    };
    int64_t id = 1;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        add_raw(id, fmt::format("IMG_{:04}.CR2", id));
        const fs::path full = library::bucketed_path(lib / ".orrerium" / "derived" / "full", hash_of(id));
        write_text(full, fmt::format("photo {}'s Quick-View Copy", id));
        {
            auto conn = catalog();
            library::put_derived_artifact(conn, id, "full", library::rel_path_under(lib, full), full);
        }
        setup_done();
        const auto s = c.state.settings_copy();
        const library::RetireStep step = k.at;
        const auto repaired = testing_support::killed_then_repaired(
            lib, s,
            [step] {
                library::observe_retiring([step](library::RetireStep reached) {
                    if (reached == step) ::_exit(9);
                });
            },
            [&](catalog::Connection& conn) {
                (void)library::retire_derived_copy(conn, file_guard::Roots::of(lib, s), id, "full");
            },
            k.name);
        EXPECT_EQ(repaired.stuck, 0) << fmt::format("{}", fmt::join(repaired.notes, "\n"));
        EXPECT_EQ(number(fmt::format("SELECT COUNT(*) FROM artifacts WHERE photo_id={} AND tier='full'", id)),
                  k.row_stays ? 1 : 0);
        EXPECT_EQ(fs::exists(full), k.row_stays);
        if (k.row_stays) EXPECT_EQ(read_text(full), fmt::format("photo {}'s Quick-View Copy", id));
        std::size_t beside = 0;
        for (const auto& e : fs::directory_iterator(full.parent_path())) beside += e.path() != full;
        EXPECT_EQ(beside, 0u) << "nothing is left under the retirement's hidden name";
        EXPECT_EQ(number("SELECT COUNT(*) FROM file_intents"), 0);
        EXPECT_TRUE(testing_support::library_is_consistent(lib, s));
        ++id;
    }
}

// The child of the kill test below: a program of its own (the picture library's worker threads
// do not survive a fork), killed the moment the turn's new thumbnail stands at its name.
TEST(RotationKillChild, TurnsRight) {
    const char* lib = std::getenv("ORR_TURN_CHILD_LIBRARY");
    const char* photo = std::getenv("ORR_TURN_CHILD_PHOTO");
    if (!lib || !photo) GTEST_SKIP() << "only run as the kill test's child";
    rotation::observe_thumbnail_steps([](rotation::ThumbStep) { ::kill(::getpid(), SIGKILL); });
    settings::Settings s;
    s.library_root = lib;
    auto conn = catalog::open_catalog(lib);
    ASSERT_TRUE(conn);
    (void)rotation::turn_photo(*conn, lib, s, std::stoll(photo), rotation::Turn::Right, "you");
}

// A turn killed the moment its new thumbnail stands at its name, before the rows follow: the
// next launch leaves a thumbnail its rows describe, over the old one or where none stood, never
// a row naming a file that is gone or holds other bytes.
TEST_F(Rotation, ATurnKilledWithItsNewThumbnailPlacedIsSettledAtTheNextLaunch) {
    own_file::register_temporary_recovery();
    library::register_thumbnail_recovery();
    rotation::register_landed_turns();
    const struct {
        const char* name;
        bool old_thumbnail;
    } cases[] = {
        {"over the thumbnail made before the turn", true},
        {"where no thumbnail stood", false},
    };
    int64_t id = 1;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        add_jpeg(id, fmt::format("IMG_{:04}.jpg", id));
        const std::string old_bytes = fmt::format("photo {}'s thumbnail before the turn", id);
        if (k.old_thumbnail) {
            write_text(thumb(id), old_bytes);
            auto conn = catalog();
            library::put_derived_artifact(conn, id, "thumb", library::rel_path_under(lib, thumb(id)), thumb(id));
        } else {
            exec(fmt::format("UPDATE photos SET has_thumb=0 WHERE id={}", id));
        }
        setup_done();
        const auto s = c.state.settings_copy();
        const int status = testing_support::run_test_child(
            "RotationKillChild.TurnsRight", {"ORR_TURN_CHILD_LIBRARY=" + lib.string(), fmt::format("ORR_TURN_CHILD_PHOTO={}", id)});
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child did not reach the thumbnail: " << status;
        move_intent::Recovery repaired;
        {
            auto conn = catalog::open_catalog(lib);
            ASSERT_TRUE(conn) << conn.error();
            repaired = move_intent::recover(*conn, move_intent::launch_roots(*conn, lib, s));
        }
        EXPECT_EQ(repaired.stuck, 0) << fmt::format("{}", fmt::join(repaired.notes, "\n"));
        EXPECT_EQ(number(fmt::format("SELECT orientation FROM photos WHERE id={}", id)), 6);
        const int64_t rows = number(fmt::format("SELECT COUNT(*) FROM artifacts WHERE photo_id={} AND tier='thumb'", id));
        if (k.old_thumbnail) {
            // The new thumbnail landed: its row now describes it.
            ASSERT_EQ(rows, 1);
            ASSERT_TRUE(fs::exists(thumb(id)));
            EXPECT_NE(read_text(thumb(id)), old_bytes);
            EXPECT_EQ(number(fmt::format("SELECT bytes FROM artifacts WHERE photo_id={} AND tier='thumb'", id)),
                      static_cast<int64_t>(fs::file_size(thumb(id))));
        } else {
            // Its row never committed: the thumbnail placed goes again, for the rebuild to make.
            EXPECT_EQ(rows, 0);
            EXPECT_FALSE(fs::exists(thumb(id)));
        }
        EXPECT_EQ(number("SELECT COUNT(*) FROM file_intents"), 0);
        EXPECT_TRUE(testing_support::library_is_consistent(lib, s));
        ++id;
    }
}

// The child of the kill test below, killed the moment the turn's old bytes, traded out of the
// photo's place, stand set aside to be removed.
TEST(RotationKillChild, TurnsRightUntilTheOldBytesAreSetAside) {
    const char* lib = std::getenv("ORR_TURN_CHILD_LIBRARY");
    const char* photo = std::getenv("ORR_TURN_CHILD_PHOTO");
    if (!lib || !photo) GTEST_SKIP() << "only run as the kill test's child";
    file_acts::observe_set_aside([] { ::kill(::getpid(), SIGKILL); });
    settings::Settings s;
    s.library_root = lib;
    auto conn = catalog::open_catalog(lib);
    ASSERT_TRUE(conn);
    (void)rotation::turn_photo(*conn, lib, s, std::stoll(photo), rotation::Turn::Right, "you");
}

// A turn killed once the photo's old bytes were set aside under a name of the removal's own, before
// they were removed: the next launch finds them by the removal's record and removes them, so
// nothing is left in the photo's folder under a name nothing looks for, and no record waits.
TEST_F(Rotation, OldBytesSetAsideWhenAKillCameAreRemovedByTheNextLaunch) {
    own_file::register_temporary_recovery();
    library::register_thumbnail_recovery();
    rotation::register_landed_turns();
    add_jpeg(1, "IMG_0001.jpg");
    setup_done();
    const auto s = c.state.settings_copy();
    const int status = testing_support::run_test_child(
        "RotationKillChild.TurnsRightUntilTheOldBytesAreSetAside",
        {"ORR_TURN_CHILD_LIBRARY=" + lib.string(), "ORR_TURN_CHILD_PHOTO=1"});
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child never set a file aside: " << status;
    const auto set_aside = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(lib))
            if (e.path().filename().string().starts_with(".qz-gone-")) names.push_back(e.path().string());
        return names;
    };
    ASSERT_FALSE(set_aside().empty()) << "the kill left nothing set aside";

    const auto home_settled = move_intent::recover_home(home.data_home());
    EXPECT_EQ(home_settled.stuck, 0) << fmt::format("{}", fmt::join(home_settled.notes, "\n"));
    {
        auto conn = catalog::open_catalog(lib);
        ASSERT_TRUE(conn) << conn.error();
        const auto repaired = move_intent::recover(*conn, move_intent::launch_roots(*conn, lib, s));
        EXPECT_EQ(repaired.stuck, 0) << fmt::format("{}", fmt::join(repaired.notes, "\n"));
    }
    EXPECT_EQ(set_aside(), std::vector<std::string>{});
    EXPECT_EQ(number("SELECT orientation FROM photos WHERE id=1"), 6);
    EXPECT_EQ(number("SELECT COUNT(*) FROM file_intents"), 0);
    auto store = move_intent::open_home_store(home.data_home(), /*make=*/false);
    ASSERT_TRUE(store && store->handle());
    auto waiting = move_intent::pending(*store);
    ASSERT_TRUE(waiting);
    EXPECT_TRUE(waiting->empty());
    EXPECT_TRUE(testing_support::library_is_consistent(lib, s));
}

// The camera's own JPEG kept as a RAW's Quick-View Copy is the user's file, the only one of its
// kind in the library: a turn and its undo keep its row and its place, and it goes with the
// photo to the Trash, so no file is ever left in the copies' folder without a row.
TEST_F(Rotation, TheUsersCameraJpegKeptAsARawsCopyStaysWithItsRowThroughATurnItsUndoAndTheDeletion) {
    add_raw(1, "IMG_0001.CR2");
    const fs::path camera =
        library::bucketed_path(lib / ".orrerium" / "derived" / "full", hash_of(1)).replace_extension(".camera.jpg");
    fs::create_directories(camera.parent_path());
    photo_fixtures::card_jpeg(camera, 64, 48);
    {
        auto conn = catalog();
        library::put_derived_artifact(conn, 1, "full", library::rel_path_under(lib, camera), camera);
    }
    const auto bytes = picture_files::read_file(camera);
    const std::string the_row = "SELECT COUNT(*) FROM artifacts WHERE photo_id=1 AND tier='full' AND rel_path LIKE "
                                "'%.camera.jpg'";
    setup_done();

    turn(1, "right");
    EXPECT_EQ(number(the_row), 1);
    EXPECT_EQ(picture_files::read_file(camera), bytes);
    ok("rotation_undo", {{"photoId", 1}});
    EXPECT_EQ(number(the_row), 1);
    EXPECT_EQ(picture_files::read_file(camera), bytes);
    turn(1, "left");

    const Json out = ok("delete_photo", Json{{"photoId", 1}});
    ASSERT_EQ(out["photos_removed"], 1) << out.dump();
    EXPECT_FALSE(fs::exists(camera));
    EXPECT_EQ(number("SELECT COUNT(*) FROM artifacts"), 0);
    EXPECT_TRUE(testing_support::library_is_consistent(lib, c.state.settings_copy()));

    // The deletion's undo brings back the whole photo: the camera JPEG with the row naming it.
    ok("undo_last_action_start");
    ASSERT_TRUE(testing_support::wait_gate_free(c.state)) << "the undo did not finish";
    EXPECT_EQ(number("SELECT COUNT(*) FROM photos WHERE id=1"), 1);
    EXPECT_EQ(number(the_row), 1);
    EXPECT_EQ(picture_files::read_file(camera), bytes);
    EXPECT_TRUE(testing_support::library_is_consistent(lib, c.state.settings_copy()));
}

// The side file moved away and another program's file put at its name in the instant before a
// turn's note takes its place: that file is never written over, and the turn is refused.
TEST_F(Rotation, AFileThatTookTheSideFilesNameBeforeTheNoteIsPlacedIsKept) {
    add_raw(1, "IMG_0001.CR2");
    ASSERT_EQ(turn(1, "right")["orientation"], 6);
    const fs::path side = file("IMG_0001.xmp"), aside = side.parent_path() / "IMG_0001.xmp.moved";
    const std::string ours = read_text(side), theirs = "another program's side file";
    bool acted = false;
    own_file::observe_temporary_written([&](const fs::path& temporary) {
        if (acted || !temporary.filename().string().ends_with("-IMG_0001.xmp")) return;
        acted = true;
        fs::rename(side, aside);
        write_text(side, theirs);
    });
    const Json answer = c.call("rotate_photo", {{"photoId", 1}, {"turn", "right"}}).value_or(Json());
    own_file::observe_temporary_written({});
    ASSERT_TRUE(acted);
    EXPECT_TRUE(answer.is_null()) << answer.dump();
    EXPECT_EQ(read_text(side), theirs);
    EXPECT_EQ(read_text(aside), ours);
    EXPECT_EQ(number("SELECT orientation FROM photos WHERE id=1"), 6);
    EXPECT_EQ(number("SELECT COUNT(*) FROM file_intents"), 0);
    // The other program's act taken back: the side file as the first turn wrote it.
    fs::remove(side);
    fs::rename(aside, side);
}

TEST_F(Rotation, ASideFileEditedSinceOrrieriumLastWroteItIsKeptAndTheTurnRefused) {
    struct Case {
        const char* what;
        std::function<std::string(const std::string&)> edit;  // the user's edit of the written text
    };
    const Case cases[] = {
        {"a value changed, the length kept",
         [](std::string t) { return t.replace(t.find("Orientation=\"6\""), 15, "Orientation=\"8\""); }},
        {"a property added",
         [](std::string t) { return t.replace(t.find("/>"), 2, " xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmp:Rating=\"5\"/>"); }},
        {"everything replaced by a shorter text", [](const std::string&) { return std::string("<rdf:Description/>"); }},
    };
    int64_t id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++id;
        const std::string name = fmt::format("IMG_{:04}.CR2", id);
        add_raw(id, name);
        ASSERT_EQ(turn(id, "right")["orientation"], 6);
        const fs::path side = file(fmt::format("IMG_{:04}.xmp", id));
        const std::string theirs = c.edit(read_text(side));
        write_text(side, theirs);
        setup_done();  // the user's edit is theirs, not the library's
        const std::string recorded = row(id);
        const std::string kept = fmt::format("Orrerium did not overwrite {}: the sidecar was changed after Orrerium last "
                                             "placed or wrote it, so it was kept as it is. Nothing was changed.",
                                             side.string());

        EXPECT_EQ(refused("rotate_photo", {{"photoId", id}, {"turn", "right"}}),
                  fmt::format("Could not rotate \u201c{}\u201d. {}", name, kept));
        EXPECT_EQ(refused("rotation_undo", {{"photoId", id}}), fmt::format("Could not rotate \u201c{}\u201d. {}", name, kept));
        EXPECT_EQ(read_text(side), theirs);
        EXPECT_EQ(row(id), recorded);
        EXPECT_EQ(number(fmt::format("SELECT orientation FROM photos WHERE id={}", id)), 6);
        EXPECT_FALSE(fs::exists(fs::path(side).replace_extension(".xmp.qz_rotate_tmp")));
    }
}

TEST_F(Rotation, ExistingSideFilesAreEditedInPlaceWithEitherQuoteAndNeverGetASecondOrientation) {
    struct Case {
        std::string before, after;
    };
    const std::string d = "<x:xmpmeta><rdf:RDF>";
    const std::string e = "</rdf:RDF></x:xmpmeta>";
    const std::vector<Case> cases = {
        {d + "<rdf:Description rdf:about=\"\" xmlns:tiff=\"x\" tiff:Orientation=\"1\" tiff:Make=\"C\"/>" + e,
         d + "<rdf:Description rdf:about=\"\" xmlns:tiff=\"x\" tiff:Orientation=\"6\" tiff:Make=\"C\"/>" + e},
        {d + "<rdf:Description rdf:about='' xmlns:tiff='x' tiff:Orientation='1'/>" + e,
         d + "<rdf:Description rdf:about='' xmlns:tiff='x' tiff:Orientation='6'/>" + e},
        {d + "<rdf:Description\n   tiff:Orientation = '8'\n   xmlns:tiff='x'/>" + e,
         d + "<rdf:Description\n   tiff:Orientation = '6'\n   xmlns:tiff='x'/>" + e},
        {d + "<rdf:Description><tiff:Orientation>1</tiff:Orientation></rdf:Description>" + e,
         d + "<rdf:Description><tiff:Orientation>6</tiff:Orientation></rdf:Description>" + e},
        {d + "<rdf:Description rdf:about=\"a>b\" xmlns:dc=\"y\"/>" + e,
         d + "<rdf:Description rdf:about=\"a>b\" xmlns:dc=\"y\" xmlns:tiff=\"" + kTiffNs +
             "\" tiff:Orientation=\"6\"/>" + e},
        {d + "<rdf:Description xmlns:tiff=\"" + kTiffNs + "\"><dc:x/></rdf:Description>" + e,
         d + "<rdf:Description xmlns:tiff=\"" + kTiffNs + "\" tiff:Orientation=\"6\"><dc:x/></rdf:Description>" + e},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        auto edited = rotation::edit_side_file_text(c.before, 6);
        ASSERT_TRUE(edited);
        EXPECT_EQ(*edited, c.after);
    }
    // Texts without a place Orrerium can edit, among them an orientation in a form it does
    // not write (a second one would be added beside it).
    for (const std::string& bad : std::vector<std::string>{d + e, d + "<rdf:Description tiff:Orientation=\"1" + e,
                                  d + "<rdf:Description><tiff:Orientation>1" + e, d + "<rdf:Description" + e,
                                  d + "<rdf:Description><tiff:Orientation/></rdf:Description>" + e}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(rotation::edit_side_file_text(bad, 6));
    }

    // Through the command: a single-quoted side file beside the RAW.
    add_raw(1, "IMG_0001.CR2");
    const fs::path side = file("IMG_0001.xmp");
    write_text(side, "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-"
                     "ns#'><rdf:Description rdf:about='' xmlns:tiff='http://ns.adobe.com/tiff/1.0/' "
                     "tiff:Orientation='1'/></rdf:RDF></x:xmpmeta>");
    EXPECT_EQ(turn(1, "left")["orientation"], 8);
    EXPECT_EQ(occurrences(read_text(side), "tiff:Orientation"), 1u);
    EXPECT_EQ(exif_orientation(side), 8);
    EXPECT_EQ(number("SELECT COUNT(*) FROM photo_companions"), 0);  // it was there before: not registered

    // A side file Orrerium cannot edit: refused, the file untouched, no row left.
    add_raw(2, "IMG_0002.NEF");
    write_text(file("IMG_0002.xmp"), "<x:xmpmeta>no description</x:xmpmeta>");
    EXPECT_EQ(refused("rotate_photo", {{"photoId", 2}, {"turn", "right"}}),
              "Could not rotate \u201cIMG_0002.NEF\u201d. " + file("IMG_0002.xmp").string() +
                  " is not an XMP file Orrerium can edit");
    EXPECT_EQ(read_text(file("IMG_0002.xmp")), "<x:xmpmeta>no description</x:xmpmeta>");
    EXPECT_EQ(row(2), "(no row)");
    EXPECT_FALSE(fs::exists(file("IMG_0002.xmp.qz_rotate_tmp")));

    // Text that is not UTF-8 is not touched either.
    add_raw(3, "IMG_0003.ARW");
    write_text(file("IMG_0003.xmp"), "<rdf:Description \xff\xfe/>");
    EXPECT_TRUE(refused("rotate_photo", {{"photoId", 3}, {"turn", "right"}}).ends_with(" is not an XMP file Orrerium can edit"));
    EXPECT_EQ(read_text(file("IMG_0003.xmp")), "<rdf:Description \xff\xfe/>");
}

TEST_F(Rotation, TheSideFileIsChosenByCompanionThenByNameAndAnotherPhotosIsNeverWritten) {
    // The recorded companion wins over a side file named after the whole file name.
    add_raw(1, "IMG_0001.CR2");
    const fs::path own = lib / "sidecars" / "mine.xmp";
    exec("INSERT INTO photo_companions(photo_id, kind, path, staged) VALUES (1, 'xside', '" + own.string() + "', 0)");
    write_text(file("IMG_0001.CR2.xmp"), "<rdf:Description tiff:Orientation=\"1\"/>");
    fs::create_directories(own.parent_path());
    EXPECT_EQ(turn(1, "right")["orientation"], 6);
    EXPECT_EQ(exif_orientation(own), 6);
    EXPECT_EQ(read_text(file("IMG_0001.CR2.xmp")), "<rdf:Description tiff:Orientation=\"1\"/>");

    // A side file that is another photo's placed companion is refused before anything is written.
    add_raw(2, "IMG_0002.CR2");
    write_text(file("IMG_0002.xmp"), "<rdf:Description tiff:Orientation=\"1\"/>");
    exec("INSERT INTO photo_companions(photo_id, kind, path, staged) VALUES (1, 'export', '" +
         file("IMG_0002.xmp").string() + "', 0)");
    EXPECT_EQ(refused("rotate_photo", {{"photoId", 2}, {"turn", "right"}}),
              file("IMG_0002.xmp").string() +
                  " belongs to another photograph, so Orrerium did not write the orientation note. Nothing was changed.");
    EXPECT_EQ(read_text(file("IMG_0002.xmp")), "<rdf:Description tiff:Orientation=\"1\"/>");
    EXPECT_EQ(row(2), "(no row)");

    // A link under the side file's name is neither followed nor replaced.
    add_raw(3, "IMG_0003.CR2");
    const fs::path outside = home.base() / "outside.txt";
    write_text(outside, "<rdf:Description secret=\"1\"/>");
    fs::create_symlink(outside, file("IMG_0003.xmp"));
    EXPECT_TRUE(refused("rotate_photo", {{"photoId", 3}, {"turn", "right"}}).ends_with(" is not an XMP file Orrerium can edit"));
    EXPECT_TRUE(fs::is_symlink(file("IMG_0003.xmp")));
    EXPECT_EQ(read_text(outside), "<rdf:Description secret=\"1\"/>");

    // A linked RAW whose own file is a JPEG outside the library still gets a side file.
    const fs::path outside_jpeg = home.base() / "card" / "DSC_1.jpg";
    fs::create_directories(outside_jpeg.parent_path());
    photo_fixtures::card_jpeg(outside_jpeg, 64, 48);
    const auto jpeg_bytes = picture_files::read_file(outside_jpeg);
    add(4, "DSC_1.jpg");
    exec("UPDATE photos SET raw_linked=1, original_abs_path='" + outside_jpeg.string() + "' WHERE id=4");
    {
        auto conn = catalog();
        testing_support::describe_file(conn, 4, std::string(jpeg_bytes.begin(), jpeg_bytes.end()));
    }
    Json s = turn(4, "right");
    EXPECT_EQ(s["in_xside"], true);
    EXPECT_EQ(picture_files::read_file(outside_jpeg), jpeg_bytes);
    EXPECT_EQ(exif_orientation(outside_jpeg.parent_path() / "DSC_1.xmp"), 6);
}

TEST_F(Rotation, SelectionsConfirmationsCountsAndUndoingEveryAutomaticTurn) {
    add_jpeg(1, "a.jpg");
    add_jpeg(2, "b.jpg");
    Json both = ok("rotate_photos", {{"photoIds", {1, 77, 2}}, {"turn", "upside_down"}});
    ASSERT_EQ(both["turned"].size(), 2u);
    EXPECT_EQ(both["turned"][0]["photo_id"], 1);
    EXPECT_EQ(both["turned"][1]["photo_id"], 2);
    EXPECT_EQ(both["failures"], Json::array({"There is no photo 77 in the catalog."}));
    EXPECT_EQ(ok("rotate_photos", {{"photoIds", Json::array()}, {"turn", "left"}}).dump(),
              R"({"turned":[],"failures":[]})");

    // Confirming: a mark-only record disappears; a turned one keeps its row.
    add_jpeg(3, "c.jpg");
    exec("INSERT INTO photo_rotation(photo_id, unconfirmed) VALUES (3, 1); UPDATE photo_rotation SET unconfirmed=1 "
         "WHERE photo_id=1");
    EXPECT_TRUE(ok("rotation_confirm", {{"photoId", 3}}).is_null());
    EXPECT_EQ(row(3), "(no row)");
    EXPECT_TRUE(ok("rotation_confirm", {{"photoId", 1}}).is_null());
    EXPECT_EQ(row(1), "1|3|you|0");
    EXPECT_TRUE(ok("rotation_confirm", {{"photoId", 555}}).is_null());

    // Counts: photo 4 turned automatically, 5 marked, a video left out of every count.
    add_jpeg(4, "d.jpg");
    add_jpeg(5, "e.jpg");
    add(6, "clip.mov", 1, true);
    {
        auto conn = catalog();
        auto s = c.state.settings_copy();
        ASSERT_TRUE(rotation::turn_photo(conn, lib, s, 4, rotation::Turn::Right, "auto"));
    }
    exec("INSERT INTO photo_rotation(photo_id, unconfirmed) VALUES (5, 1)");
    EXPECT_EQ(ok("rotation_survey").dump(),
              R"({"to_check":3,"corrected":1,"set_by_hand":2,"unconfirmed":1,"library_is_empty":false})");

    // Import tally: only photos the plan kept count.
    exec("INSERT INTO dup_plan_files(plan_id, role, dir_id, name, action, state, photo_id) VALUES "
         "(7, 'original', 1, 'd.jpg', 'import_new', 'kept', 4), (7, 'original', 1, 'e.jpg', 'hold_review', 'kept', 5),"
         "(7, 'original', 1, 'a.jpg', 'import_new', 'failed', 1), (8, 'original', 1, 'e.jpg', 'import_new', 'kept', 5)");
    EXPECT_EQ(ok("rotation_import_tally", {{"importPlanId", 7}}).dump(), R"({"corrected":1,"unconfirmed":1})");
    EXPECT_EQ(ok("rotation_import_tally", {{"importPlanId", 9}}).dump(), R"({"corrected":0,"unconfirmed":0})");

    // Undoing every automatic turn puts back photo 4 only.
    EXPECT_EQ(ok("rotation_undo_run"), 1);
    EXPECT_EQ(exif_orientation(file("d.jpg")), 1);
    EXPECT_EQ(row(1), "1|3|you|0");
    EXPECT_EQ(ok("rotation_undo_run"), 0);
}

TEST_F(Rotation, ThePhotosWaitingForALookComeAsGridTilesNewestFirst) {
    EXPECT_EQ(ok("rotation_unconfirmed_photos"), Json::array());
    add_jpeg(3, "c.jpg");
    add_jpeg(12, "l.jpg");
    add_jpeg(5, "e.jpg");
    exec("INSERT INTO photo_rotation(photo_id, unconfirmed) VALUES (3, 1), (12, 1), (40, 1);"
         "INSERT INTO photo_rotation(photo_id, unconfirmed, applied_orientation, set_by) VALUES (5, 0, 6, 'you')");
    const Json tiles = ok("rotation_unconfirmed_photos");
    ASSERT_EQ(tiles.size(), 2u);  // 40 has no photo row: left out
    EXPECT_EQ(tiles[0]["id"], 12);
    EXPECT_EQ(tiles[0]["name"], "l.jpg");
    EXPECT_EQ(tiles[1]["id"], 3);
    EXPECT_EQ(tiles[1]["taken_at"], "2024-01-01 00:00:00");
    EXPECT_TRUE(tiles[1].contains("thumb"));
}

TEST_F(Rotation, AnEmptyLibraryAndNoLibraryAnswerAsThePageExpects) {
    EXPECT_EQ(ok("rotation_survey").dump(),
              R"({"to_check":0,"corrected":0,"set_by_hand":0,"unconfirmed":0,"library_is_empty":true})");
    EXPECT_EQ(ok("rotation_undo_run"), 0);

    auto s = c.state.settings_copy();
    s.library_root.reset();
    c.state.replace_settings(s);
    for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
             {"rotate_photo", {{"photoId", 1}, {"turn", "sideways"}}},
             {"rotate_photos", {{"photoIds", {1}}, {"turn", "right"}}},
             {"rotation_undo", {{"photoId", 1}}},
             {"rotation_confirm", {{"photoId", 1}}},
             {"rotation_state", {{"photoId", 1}}},
             {"rotation_survey", Json::object()},
             {"correct_rotation_start", Json::object()},
             {"rotation_undo_run", Json::object()},
             {"rotation_unconfirmed_photos", Json::object()},
             {"rotation_import_tally", {{"importPlanId", 1}}}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(refused(name, args), "Set a library folder in Settings first.");
    }
}

TEST_F(Rotation, HostileArgumentsAreRefusedUnderTheirKeyAndChangeNothing) {
    add_jpeg(1, "a.jpg");
    const auto bytes = picture_files::read_file(file("a.jpg"));
    for (const std::string& turn : std::vector<std::string>{"Left", "RIGHT", "", " left", "left\n", "upside down", "90", "left'; DROP TABLE photos;--",
                                   std::string(10000, 'x'), std::string("right\0", 6)}) {
        SCOPED_TRACE(turn.substr(0, 20));
        EXPECT_EQ(refused("rotate_photo", {{"photoId", 1}, {"turn", turn}}),
                  "\u201c" + turn + "\u201d is not one of the three ways to turn a photo.");
        EXPECT_EQ(refused("rotate_photos", {{"photoIds", {1}}, {"turn", turn}}),
                  "\u201c" + turn + "\u201d is not one of the three ways to turn a photo.");
    }
    struct Bad {
        std::string command;
        Json args;
        std::string key;
    };
    const std::vector<Bad> bad = {
        {"rotate_photo", {{"photoId", "1"}, {"turn", "left"}}, "photoId"},
        {"rotate_photo", {{"photoId", 1.5}, {"turn", "left"}}, "photoId"},
        {"rotate_photo", {{"photoId", 1}, {"turn", 90}}, "turn"},
        {"rotate_photo", {{"turn", "left"}}, "photoId"},
        {"rotate_photos", {{"photoIds", 1}, {"turn", "left"}}, "photoIds"},
        {"rotate_photos", {{"photoIds", {1, "2"}}, {"turn", "left"}}, "photoIds"},
        {"rotate_photos", {{"photoIds", {1, nullptr}}, {"turn", "left"}}, "photoIds"},
        {"rotation_undo", {{"photoId", Json::array()}}, "photoId"},
        {"rotation_confirm", {{"photoId", true}}, "photoId"},
        {"rotation_state", {{"photoId", "18446744073709551616"}}, "photoId"},
        {"rotation_import_tally", {{"importPlanId", "7 OR 1=1"}}, "importPlanId"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.command + " " + b.args.dump());
        EXPECT_TRUE(refused(b.command, b.args).starts_with("invalid args `" + b.key + "` for command `" + b.command + "`"));
    }
    // Ids that name nothing.
    for (int64_t id : {int64_t{0}, int64_t{-1}, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}) {
        EXPECT_EQ(refused("rotate_photo", {{"photoId", id}, {"turn", "left"}}),
                  fmt::format("There is no photo {} in the catalog.", id));
        EXPECT_TRUE(ok("rotation_undo", {{"photoId", id}}).is_null());
        EXPECT_TRUE(ok("rotation_confirm", {{"photoId", id}}).is_null());
        EXPECT_EQ(ok("rotation_import_tally", {{"importPlanId", id}}).dump(), R"({"corrected":0,"unconfirmed":0})");
    }
    EXPECT_EQ(picture_files::read_file(file("a.jpg")), bytes);
    EXPECT_EQ(row(1), "(no row)");
    EXPECT_EQ(number("SELECT COUNT(*) FROM photos"), 1);
}

// The names the note's temporaries used to have beside a photo and beside a side file, each
// holding a file of the user's: every one keeps its bytes while the notes are written, and
// no temporary or record of one is left.
TEST_F(Rotation, FilesOfTheUsersUnderTheOldTemporaryNamesStayWhileTheNotesAreWritten) {
    add_jpeg(1, "a.jpg");
    add_raw(2, "IMG_0002.CR2");
    const std::map<std::string, std::string> theirs = {
        {"a.qz_rotate_tmp.jpg", "the user's own a.qz_rotate_tmp.jpg"},
        {"IMG_0002.xmp.qz_rotate_tmp", "the user's own side file draft"},
    };
    for (const auto& [name, text] : theirs) write_text(file(name), text);
    setup_done();

    EXPECT_EQ(turn(1, "right")["orientation"], 6);
    EXPECT_EQ(exif_orientation(file("a.jpg")), 6);
    EXPECT_EQ(turn(2, "right")["orientation"], 6);  // the side file is made
    EXPECT_EQ(turn(2, "right")["orientation"], 3);  // and rewritten
    EXPECT_EQ(exif_orientation(file("IMG_0002.xmp")), 3);
    for (const auto& [name, text] : theirs) EXPECT_EQ(read_text(file(name)), text) << name;
    for (const auto& e : fs::directory_iterator(lib / "2024"))
        EXPECT_FALSE(own_file::is_staging_name(e.path().filename().string())) << e.path();
    EXPECT_EQ(number("SELECT COUNT(*) FROM file_intents"), 0);
}

// A kill after a note's temporary is written, before it replaces the photo or its side file:
// the next launch removes that temporary, by its record, and nothing else; the catalog says
// nothing of the turn (its record, the orientation, the bytes are those of before), and the
// turn goes through when it is made again.
TEST_F(Rotation, AKillBeforeTheNoteIsPlacedLeavesOnlyItsTemporaryWhichTheNextLaunchRemoves) {
    add_jpeg(1, "a.jpg");
    add_raw(2, "IMG_0002.CR2");
    write_text(file("a.qz_rotate_tmp.jpg"), "the user's own a.qz_rotate_tmp.jpg");
    write_text(file(".qz-own-" + std::string(32, '0') + "-a.jpg"), "a look-alike of a temporary's name");
    ASSERT_EQ(turn(2, "right")["orientation"], 6);
    const auto everything = [&] {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::directory_iterator(lib / "2024")) out[e.path().filename().string()] = read_text(e.path());
        return out;
    };
    const auto before = everything();
    const auto catalog_of = [&](int64_t id) {
        return fmt::format("{} / orientation {} / {}", row(id),
                           number(fmt::format("SELECT COALESCE(orientation,-1) FROM photos WHERE id={}", id)),
                           number(fmt::format("SELECT content_hash IS NULL FROM photos WHERE id={}", id)));
    };
    const std::map<int64_t, std::string> catalog_before = {{1, catalog_of(1)}, {2, catalog_of(2)}};

    for (const int64_t id : {1, 2}) {
        SCOPED_TRACE(id);
        const auto repaired = testing_support::killed_at_the_temporary_then_repaired(
            lib, c.state.settings_copy(), [&](catalog::Connection& conn) {
                (void)rotation::turn_photo(conn, lib, c.state.settings_copy(), id, rotation::Turn::Right, "you");
            });
        EXPECT_EQ(repaired.reversed, 1) << fmt::format("{}", fmt::join(repaired.notes, "\n"));
        EXPECT_EQ(repaired.stuck, 0);
        EXPECT_EQ(everything(), before);
        EXPECT_EQ(catalog_of(id), catalog_before.at(id));
        EXPECT_EQ(number("SELECT COUNT(*) FROM file_intents"), 0);
    }
    EXPECT_EQ(turn(1, "right")["orientation"], 6);
    EXPECT_EQ(exif_orientation(file("a.jpg")), 6);
    EXPECT_EQ(turn(2, "right")["orientation"], 3);
    EXPECT_EQ(read_text(file("a.qz_rotate_tmp.jpg")), "the user's own a.qz_rotate_tmp.jpg");
}

// A kill right after a note's new bytes were renamed over the photo or its side file, before
// the catalog followed: the next launch finds exactly those bytes there and records the whole
// turn as its own transaction would have (the photo's orientation, the turn's record, gone
// again after an undo, the file's bytes, a new side file's row), so the page shows what the
// file holds and the next turn starts from it.
TEST_F(Rotation, AKillAfterTheNoteIsPlacedIsRecordedWholeAtTheNextLaunch) {
    struct Case {
        const char* name;
        bool raw;
        bool undo;  // turned right first, the undo killed; else the turn right is killed
        int64_t orientation;
        const char* record;
    };
    const Case cases[] = {
        {"a JPEG's note", false, false, 6, "1|6|you|0"},
        {"a RAW's new side file", true, false, 6, "1|6|you|0"},
        {"an undo in a JPEG", false, true, 1, "(no row)"},
        {"an undo in a side file", true, true, 1, "(no row)"},
    };
    int64_t id = 1;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const fs::path noted = add_noted(id, k.raw);
        if (k.undo) ASSERT_EQ(turn(id, "right")["orientation"], 6);
        const auto s = c.state.settings_copy();
        const auto repaired = testing_support::killed_after_the_rename_then_repaired(lib, s, [&](catalog::Connection& conn) {
            if (k.undo) (void)rotation::undo_rotation(conn, lib, s, id);
            else (void)rotation::turn_photo(conn, lib, s, id, rotation::Turn::Right, "you");
            ::_exit(5);
        });
        EXPECT_EQ(repaired.completed, 1) << fmt::format("{}", fmt::join(repaired.notes, "\n"));
        EXPECT_EQ(repaired.stuck, 0);
        EXPECT_EQ(exif_orientation(noted), k.orientation);
        EXPECT_EQ(number(fmt::format("SELECT orientation FROM photos WHERE id={}", id)), k.orientation);
        EXPECT_EQ(row(id), k.record);
        if (k.raw)
            EXPECT_EQ(number(fmt::format("SELECT COUNT(*) FROM photo_companions WHERE photo_id={} AND kind='xside' AND "
                                         "staged=0 AND path='{}' AND bytes={} AND hash='{}'",
                                         id, noted.string(), fs::file_size(noted), *platform::blake3_file(noted))),
                      1);
        EXPECT_EQ(number("SELECT COUNT(*) FROM file_intents"), 0);
        EXPECT_TRUE(testing_support::library_is_consistent(lib, s));
        // The next turn starts from what the file holds.
        EXPECT_EQ(turn(id, "right")["orientation"], k.orientation == 6 ? 3 : 6);
        EXPECT_EQ(exif_orientation(noted), k.orientation == 6 ? 3 : 6);
        ++id;
    }
}

// A turn killed right after its new side file took its name, and the side file then carried on
// with its row (a reorganise that proved it an instant before the new bytes landed) before the
// kill: the next launch finds the new bytes where the row that proved the side file names it
// now, and finishes the turn whole: that row records them, the photo and its turn record follow,
// and the next turn proves the side file and goes ahead.
TEST_F(Rotation, ATurnKilledAfterItsSideFileWasCarriedOnWithItsRowIsFinishedWhereTheRowNamesIt) {
    add_raw(1, "IMG_0001.CR2");
    ASSERT_EQ(turn(1, "right")["orientation"], 6);
    const fs::path side = file("IMG_0001.xmp"), carried = lib / "2025" / "IMG_0001.xmp";
    const auto s = c.state.settings_copy();
    const auto repaired = testing_support::killed_after_the_rename_then_repaired(
        lib, s,
        [&](catalog::Connection& conn) { (void)rotation::turn_photo(conn, lib, s, 1, rotation::Turn::Right, "you"); },
        [&] {
            fs::create_directories(carried.parent_path());
            fs::rename(side, carried);
            auto other = catalog();
            EXPECT_TRUE(other.exec(fmt::format("UPDATE photo_companions SET path='{}' WHERE path='{}'",
                                               carried.string(), side.string())));
        });
    EXPECT_EQ(repaired.completed, 1) << fmt::format("{}", fmt::join(repaired.notes, "\n"));
    EXPECT_EQ(repaired.stuck, 0);
    ASSERT_TRUE(fs::is_regular_file(carried));
    EXPECT_FALSE(fs::exists(side));
    EXPECT_EQ(exif_orientation(carried), 3);
    EXPECT_EQ(number("SELECT orientation FROM photos WHERE id=1"), 3);
    EXPECT_EQ(row(1), "1|3|you|0");
    EXPECT_EQ(number(fmt::format("SELECT COUNT(*) FROM photo_companions WHERE photo_id=1 AND path='{}' AND bytes={} AND "
                                 "hash='{}'",
                                 carried.string(), fs::file_size(carried), *platform::blake3_file(carried))),
              1);
    EXPECT_EQ(number("SELECT COUNT(*) FROM file_intents"), 0);
    EXPECT_TRUE(testing_support::library_is_consistent(lib, s));

    EXPECT_EQ(turn(1, "right")["orientation"], 8);
    EXPECT_EQ(exif_orientation(carried), 8);
}

// An undo killed as its turn's record is removed: that removal is part of the transaction that
// records the undone note, so the next launch, finding the note back in the file, finishes the
// undo whole and no record is left of a turn the file no longer carries.
TEST_F(Rotation, AnUndoKilledAsItsRecordGoesIsFinishedWholeAtTheNextLaunch) {
    struct Case {
        const char* name;
        bool raw;
    };
    const Case cases[] = {{"a JPEG's note", false}, {"a RAW's side file", true}};
    own_file::register_temporary_recovery();
    int64_t id = 1;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const fs::path noted = add_noted(id, k.raw);
        ASSERT_EQ(turn(id, "right")["orientation"], 6);
        const auto s = c.state.settings_copy();
        const auto repaired = testing_support::killed_at_the_write_then_repaired(
            lib, s, "BEFORE DELETE ON photo_rotation",
            [&](catalog::Connection& conn) { (void)rotation::undo_rotation(conn, lib, s, id); });
        EXPECT_EQ(repaired.completed, 1) << fmt::format("{}", fmt::join(repaired.notes, "\n"));
        EXPECT_EQ(repaired.stuck, 0);
        EXPECT_EQ(exif_orientation(noted), 1);
        EXPECT_EQ(number(fmt::format("SELECT orientation FROM photos WHERE id={}", id)), 1);
        EXPECT_EQ(row(id), "(no row)");
        EXPECT_EQ(number("SELECT COUNT(*) FROM file_intents"), 0);
        EXPECT_TRUE(ok("rotation_undo", {{"photoId", id}}).is_null());
        EXPECT_TRUE(testing_support::library_is_consistent(lib, s));
        ++id;
    }
}

}  // namespace
