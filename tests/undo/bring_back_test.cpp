// Finding an undo item's file again: in place, in the Trash by its path and deletion time, or
// in a quarantine folder brought back from the Trash; and refusing a stranger's file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>

#include "core/paths.h"
#include "library/folders.h"
#include "library/transfer.h"
#include "platform/digest.h"
#include "platform/trash.h"
#include "support/temp_dir.h"
#include "support/trash_env.h"
#include "undo/bring_back.h"

namespace undo_bring_back_test {

namespace fs = std::filesystem;
using recycle::BinItem;
using testing_support::TempDir;
using testing_support::touch;

constexpr int64_t S = 1'700'000'000;

std::string hash_of(const fs::path& p) { return library::hash_hex(*library::hash_file(p)); }

std::string text_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A Trash of the test's own: items parked in a folder, put back by renaming.
struct FakeBin {
    fs::path store;
    std::vector<BinItem> items;
    int restores = 0;
    bool refuse = false;
    bool lose = false;  // claims success but puts nothing back

    BinItem park(const fs::path& original, int64_t deleted_at) {
        const fs::path stored = store / std::to_string(items.size());
        fs::create_directories(store);
        if (fs::exists(original)) fs::rename(original, stored);
        BinItem item{stored.string(), original.filename().string(), original.parent_path().string(), deleted_at};
        items.push_back(item);
        return item;
    }
    undo::BinAccess access() {
        undo::BinAccess bin;
        bin.list = [this] { return items; };
        // As the desktop Trash's is: an item of other bytes stays where it is.
        bin.restore = [this](const BinItem& item, const fs::path& to, int into, uint64_t size,
                             const std::string& hash) -> Result<undo::Taken> {
            ++restores;
            if (refuse) return fail("refused");
            if (!fs::is_regular_file(item.id) || fs::file_size(item.id) != size || hash_of(item.id) != hash)
                return undo::Taken::OtherBytes;
            if (!lose && ::renameat(AT_FDCWD, item.id.c_str(), into, to.filename().c_str()) != 0)
                return fail("the rename failed");
            return undo::Taken::Back;
        };
        bin.restore_folder = [this](const BinItem& item, const trash_acts::WayBack&) -> Status {
            ++restores;
            if (refuse) return fail("refused");
            fs::rename(item.id, fs::path(item.original_parent) / item.name);
            return {};
        };
        return bin;
    }
};

TEST(UndoBringBack, TheBinItemDeletedNearestTheEntryStartIsChosen) {
    auto at = [](std::initializer_list<int64_t> times) {
        std::vector<BinItem> v;
        for (auto t : times) v.push_back(BinItem{"", "a", "/p", t});
        return v;
    };
    const struct {
        const char* name;
        std::vector<BinItem> items;
        std::optional<std::size_t> chosen;
    } cases[] = {
        {"nearest after the start", at({S + 10, S + 5}), 1},
        {"equally near: the first listed", at({S - 4, S + 4}), 0},
        {"a minute before, for the clock", at({S - 60}), 0},
        {"the local time of another zone", at({S - 61, S - 20 * 3600}), 0},
        {"too long before", at({S - 60 - undo::kLocalTimeSlack - 1}), std::nullopt},
        {"the last day of the window", at({S + 2592000 + undo::kLocalTimeSlack}), 0},
        {"after the window", at({S + 2592000 + undo::kLocalTimeSlack + 1}), std::nullopt},
        {"nothing listed", {}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(undo::choose_bin_item(c.items, S), c.chosen) << c.name;
}

TEST(UndoBringBack, PathKeysKeepCaseAndDropTrailingSlashes) {
    EXPECT_EQ(undo::norm_path_key("/Photos/A.JPG//"), "/Photos/A.JPG");
    EXPECT_NE(undo::norm_path_key("/Photos/A.JPG"), undo::norm_path_key("/photos/a.jpg"));
}

struct Scene {
    TempDir dir;
    fs::path root = dir / "library";
    FakeBin bin{dir / "bin"};
    undo::QuarantineTable table;
    undo::Outside outside;  // the folders the settings set outside the library
    trash_acts::WayBack way() const { return {root, outside}; }

    undo::ParsedItem photo_item(const std::string& rel, const std::string& content, const char* mode = "direct") {
        const fs::path file = root / rel;
        touch(file, content);
        journal::PhotoSnapshot p;
        p.hash = hash_of(file);
        p.size = static_cast<int64_t>(content.size());
        p.rel_path = rel;
        undo::ParsedItem item;
        item.id = 1;
        item.snapshot = journal::RowSnapshot{p};
        item.file_real_path = file.string();
        item.file_bytes = p.size;
        if (mode) item.recycle_mode = mode;
        item.quarantine_name = file.filename().string();
        return item;
    }
    undo::RestoreItem prepare(const undo::ParsedItem& item) {
        auto index = undo::build_bin_index(bin.access());
        return undo::prepare_restore_item(item, S, root, outside, index, bin.access(), table);
    }
};

TEST(UndoBringBack, AFileAlreadyInPlaceCountsOnlyWhenItIsTheItemsOwn) {
    Scene s;
    auto item = s.photo_item("2024/a.jpg", "our bytes");
    auto ready = s.prepare(item);
    EXPECT_TRUE(ready.ready) << ready.error.value_or("");
    EXPECT_EQ(s.bin.restores, 0);

    // A stranger's file of the same size stands there while ours waits in the Trash.
    const fs::path path = *item.file_real_path;
    s.bin.park(path, S + 3);
    touch(path, "her bytes");
    auto taken = s.prepare(item);
    EXPECT_FALSE(taken.ready);
    EXPECT_EQ(taken.error, "something already exists at this photo's original location");
    std::ifstream still(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(still), {}), "her bytes");
    EXPECT_EQ(s.bin.restores, 0);

    // The same size and nothing of ours left in the Trash: still a stranger's file, for only
    // the recorded bytes prove ours.
    s.bin.items.clear();
    EXPECT_EQ(s.prepare(item).error, "something already exists at this photo's original location");
    EXPECT_EQ(text_of(path), "her bytes");
    // Another size never passes.
    touch(path, "rewritten and longer");
    EXPECT_FALSE(s.prepare(item).ready);
    // When the entry recorded the bytes the file held as it left (rewritten in place), those
    // bytes are ours; the size proves nothing.
    auto recorded = item;
    std::get<journal::PhotoSnapshot>(recorded.snapshot.value).content_hash = hash_of(path);
    recorded.file_bytes = static_cast<int64_t>(core::file_size_or_zero(path));
    EXPECT_TRUE(s.prepare(recorded).ready);
    touch(path, "their bytes, same size");
    recorded.file_bytes = static_cast<int64_t>(core::file_size_or_zero(path));
    EXPECT_EQ(s.prepare(recorded).error, "something already exists at this photo's original location");
    EXPECT_EQ(text_of(path), "their bytes, same size");

    // An item that recorded only a length (an older version's side file): a file of that length
    // at its place is no more its own than one of another length, and stays as it is.
    undo::ParsedItem plain;
    plain.snapshot = journal::RowSnapshot{journal::RowSnapshot::PlainFile{}};
    plain.file_real_path = (s.root / "leftover.xmp").string();
    plain.file_bytes = 5;
    plain.recycle_mode = "direct";
    const std::string unrecorded =
        "a file stands at this photo's original location, and nothing recorded says which bytes the removed file "
        "held, so it cannot be told to be that file; it was left there and this item was not restored";
    for (const char* standing : {"12345", "123456"}) {
        touch(*plain.file_real_path, standing);
        const auto r = s.prepare(plain);
        EXPECT_FALSE(r.ready) << standing;
        EXPECT_EQ(r.error, unrecorded) << standing;
        EXPECT_EQ(text_of(*plain.file_real_path), standing);
    }
    // With the bytes it sent on record, those bytes are its own and nothing else is.
    touch(*plain.file_real_path, "12345");
    plain.file_hash = hash_of(*plain.file_real_path);
    EXPECT_TRUE(s.prepare(plain).ready);
    touch(*plain.file_real_path, "54321");
    EXPECT_EQ(s.prepare(plain).error, "something already exists at this photo's original location");
}

TEST(UndoBringBack, DirectFilesComeBackFromTheTrash) {
    Scene s;
    auto item = s.photo_item("2024/b.jpg", "bytes of b");
    const fs::path path = *item.file_real_path;
    s.bin.park(path, S - 30 * 86400);  // an older removal of the same path
    touch(path, "bytes of b");
    s.bin.park(path, S + 2);
    auto r = s.prepare(item);
    EXPECT_TRUE(r.ready) << r.error.value_or("");
    EXPECT_EQ(r.file_path, path);
    EXPECT_EQ(s.bin.restores, 1);
    EXPECT_TRUE(fs::exists(s.bin.store / "0"));  // the older one stays in the Trash

    const struct {
        const char* name;
        std::function<void(Scene&, const fs::path&)> arrange;
        const char* mode;
        std::string error;
    } cases[] = {
        {"not in the Trash", [](Scene&, const fs::path&) {}, "direct",
         "no longer in the Trash (it may have been purged)"},
        {"only outside the window", [](Scene& sc, const fs::path& p) { sc.bin.park(p, S - 3 * 86400); }, "direct",
         "no longer in the Trash (it may have been purged)"},
        {"the Trash refuses", [](Scene& sc, const fs::path& p) { sc.bin.park(p, S); sc.bin.refuse = true; }, "direct",
         "could not be restored from the Trash"},
        {"nothing lands", [](Scene& sc, const fs::path& p) { touch(p, "c"); sc.bin.park(p, S); sc.bin.lose = true; }, "direct",
         "the Trash reported success but the file never actually landed back in place"},
        {"no mode recorded", [](Scene&, const fs::path&) {}, nullptr, "no record of where this file was recycled to"},
        {"an unknown mode", [](Scene&, const fs::path&) {}, "shredded", "no record of where this file was recycled to"},
    };
    for (const auto& c : cases) {
        Scene sc;
        auto it = sc.photo_item("2024/c.jpg", "c", c.mode);
        fs::remove(*it.file_real_path);
        c.arrange(sc, *it.file_real_path);
        auto res = sc.prepare(it);
        EXPECT_FALSE(res.ready) << c.name;
        EXPECT_EQ(res.error, c.error) << c.name;
    }
}

// A photo's thumbnail and working copy went to the Trash with it, named by its content hash;
// bringing the photo back takes them out of the Trash too, and leaves an older removal of the
// same path, and any file already in place, alone. Only the copy its row recorded comes back: a
// file of other bytes from that place stays in the Trash and the next nearest is taken, and a
// copy whose row kept no hash stays there too (it is made again).
// A file that comes back from the Trash into a folder the settings set outside the library goes
// back through the folder walked from that settings folder: a link put at a dated folder's name
// below it never leads the file into the folder it points at. The settings folder itself may be
// a link of the user's, and is followed.
TEST(UndoBringBack, AFileComesBackBelowAFolderSetOutsideTheLibraryNeverThroughALink) {
    using Kind = library::FilingFolder::Kind;
    const struct {
        const char* name;
        Kind kind;
        const char* file;
    } cases[] = {
        {"video folder", Kind::VideoFolder, "clip.mp4"},
        {"RAW vault", Kind::RawVault, "IMG_1.CR3"},
        {"duplicates archive", Kind::DuplicatesArchive, "copy.jpg"},
        {"sorting folder", Kind::Screenshots, "shot.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        fs::create_directories(s.root);
        // The settings folder is the user's own link to a folder on another drive.
        const fs::path drive = s.dir / "drive" / c.name;
        fs::create_directories(drive);
        const fs::path chosen = s.dir / "chosen";
        fs::create_directory_symlink(drive, chosen);
        s.outside = {{chosen, std::string("your library's ") + c.name, c.kind}};
        const fs::path dated = chosen / "2024" / "05";
        const fs::path file = dated / c.file;
        touch(file, std::string("bytes of ") + c.file);
        auto item = s.photo_item("unused", "");
        auto& p = std::get<journal::PhotoSnapshot>(item.snapshot.value);
        p.hash = hash_of(file);
        p.size = static_cast<int64_t>(core::file_size_or_zero(file));
        p.rel_path = file.string();
        item.file_real_path = file.string();
        item.file_bytes = p.size;
        fs::remove(s.root / "unused");
        s.bin.park(file, S + 2);

        // The dated folder gone and a link to another folder put at its name.
        const fs::path elsewhere = s.dir / "elsewhere";
        fs::create_directories(elsewhere);
        fs::remove(drive / "2024" / "05");
        fs::create_directory_symlink(elsewhere, drive / "2024" / "05");
        const auto refused = s.prepare(item);
        EXPECT_FALSE(refused.ready);
        EXPECT_NE(refused.error.value_or("").find("a link or a file stands where a folder belongs"), std::string::npos)
            << refused.error.value_or("");
        EXPECT_FALSE(fs::exists(elsewhere / c.file)) << "the file followed the link";
        EXPECT_EQ(s.bin.restores, 0);

        // The link taken away: the file comes back into its folder, made again below the drive's.
        fs::remove(drive / "2024" / "05");
        const auto back = s.prepare(item);
        EXPECT_TRUE(back.ready) << back.error.value_or("");
        EXPECT_EQ(text_of(drive / "2024" / "05" / c.file), std::string("bytes of ") + c.file);
    }
}

TEST(UndoBringBack, ThePhotosDerivedFilesComeBackFromTheTrashWithIt) {
    Scene s;
    auto item = s.photo_item("2024/d.jpg", "bytes of d");
    auto& photo = std::get<journal::PhotoSnapshot>(item.snapshot.value);
    const std::string thumb = ".orrerium/thumbs/ab/abcdef.jpg", daily = ".orrerium/daily/ab/abcdef.jpg",
                      kept = ".orrerium/hq/ab/abcdef.jpg";
    touch(s.root / thumb, "thumbnail");
    const std::string thumb_hash = hash_of(s.root / thumb);
    photo.artifacts = {{"original_copy", "2024/d.jpg", 10},
                       {"thumb", thumb, 9, thumb_hash},
                       {"daily", daily, 12},  // a row from before copies kept their hash
                       {"hq", kept, 12}};
    s.bin.park(s.root / thumb, S + 5);
    touch(s.root / thumb, "older thumbnail");
    s.bin.park(s.root / thumb, S - 30 * 86400);  // outside the window: stays in the Trash
    touch(s.root / thumb, "THUMBNAIL");  // the same length, other bytes, deleted nearest the start
    s.bin.park(s.root / thumb, S + 1);
    touch(s.root / daily, "working copy");
    s.bin.park(s.root / daily, S + 2);
    touch(s.root / daily, "a longer working copy");  // another length, nearest the start
    s.bin.park(s.root / daily, S + 1);
    touch(s.root / kept, "already back");
    s.bin.park(*item.file_real_path, S + 1);

    auto r = s.prepare(item);
    ASSERT_TRUE(r.ready) << r.error.value_or("");
    EXPECT_EQ(text_of(*item.file_real_path), "bytes of d");
    EXPECT_EQ(text_of(s.root / thumb), "thumbnail");
    EXPECT_FALSE(fs::exists(s.root / daily));
    EXPECT_EQ(text_of(s.root / kept), "already back");
    EXPECT_EQ(s.bin.restores, 3);
    // The stranger and the unhashed copies never left the Trash, and nothing was sent to it.
    EXPECT_EQ(text_of(s.bin.store / "2"), "THUMBNAIL");
    EXPECT_EQ(text_of(s.bin.store / "3"), "working copy");
    EXPECT_EQ(text_of(s.bin.store / "4"), "a longer working copy");
    EXPECT_EQ(s.bin.items.size(), 6u);

    // Nothing in the Trash is the copy: the place stays empty, the stranger in the Trash.
    Scene u;
    auto alone = u.photo_item("2024/f.jpg", "bytes of f");
    std::get<journal::PhotoSnapshot>(alone.snapshot.value).artifacts = {{"thumb", thumb, 9, thumb_hash}};
    touch(u.root / thumb, "THUMBNAIL");
    u.bin.park(u.root / thumb, S + 1);
    ASSERT_TRUE(u.prepare(alone).ready);
    EXPECT_FALSE(fs::exists(u.root / thumb));
    EXPECT_EQ(u.bin.restores, 1);

    // A photo that cannot come back leaves its derived files in the Trash.
    Scene t;
    auto lost = t.photo_item("2024/e.jpg", "e");
    std::get<journal::PhotoSnapshot>(lost.snapshot.value).artifacts = {{"thumb", thumb, 14}};
    fs::remove(*lost.file_real_path);
    touch(t.root / thumb, "thumbnail of e");
    t.bin.park(t.root / thumb, S + 1);
    EXPECT_FALSE(t.prepare(lost).ready);
    EXPECT_FALSE(fs::exists(t.root / thumb));
    EXPECT_EQ(t.bin.restores, 0);
}

// A removal of thousands of files parks a photo's derived copies with it in its staging folder and
// sends the folder to the Trash whole: the photo coming back out of the recovered folder takes
// them out too (a RAW's camera JPEG is made again from nothing), each only with its recorded bytes.
TEST(UndoBringBack, ThePhotosDerivedFilesComeBackFromTheStagingFolderItWasParkedIn) {
    Scene s;
    const fs::path q = s.dir / "staging/recycle-4-5";
    auto item = s.photo_item("2024/IMG_1.NEF", "raw bytes", "quarantine");
    item.quarantine_dir = q.string();
    const std::string camera = ".orrerium/derived/full/ab/abc.camera.jpg", thumb = ".orrerium/thumbs/ab/abc.jpg";
    touch(s.root / camera, "the camera's picture");
    touch(s.root / thumb, "thumbnail");
    const std::string camera_hash = hash_of(s.root / camera), thumb_hash = hash_of(s.root / thumb);
    std::get<journal::PhotoSnapshot>(item.snapshot.value).artifacts = {
        {"full", camera, 20, camera_hash}, {"thumb", thumb, 9, thumb_hash}};
    touch(q / "00000000_abc.camera.jpg", "another picture of 20");  // its name, other bytes: stays
    fs::rename(*item.file_real_path, q / "00000001_IMG_1.NEF");
    fs::rename(s.root / camera, q / ("00000002." + camera_hash + "_abc.camera.jpg"));
    fs::rename(s.root / thumb, q / "00000003_abc.jpg");  // parked by an older version: no hash in its name
    touch(q / "00000004_other.jpg", "x");
    s.table[q.string()] = true;

    auto r = s.prepare(item);
    ASSERT_TRUE(r.ready) << r.error.value_or("");
    EXPECT_EQ(text_of(s.root / "2024/IMG_1.NEF"), "raw bytes");
    EXPECT_EQ(text_of(s.root / camera), "the camera's picture");
    EXPECT_EQ(text_of(s.root / thumb), "thumbnail");
    EXPECT_EQ(text_of(q / "00000000_abc.camera.jpg"), "another picture of 20");
    EXPECT_TRUE(fs::exists(q / "00000004_other.jpg"));
    EXPECT_EQ(s.bin.restores, 0);

    // A folder that was never recovered gives nothing back, and its copies stay where they are.
    Scene t;
    auto gone = t.photo_item("2024/IMG_2.NEF", "raw", "quarantine");
    const fs::path elsewhere = t.dir / "staging/recycle-6";
    gone.quarantine_dir = elsewhere.string();
    std::get<journal::PhotoSnapshot>(gone.snapshot.value).artifacts = {{"full", camera, 20, camera_hash}};
    touch(elsewhere / "00000002_abc.camera.jpg", "the camera's picture");
    t.table[elsewhere.string()] = false;
    t.prepare(gone);
    EXPECT_FALSE(fs::exists(t.root / camera));
    EXPECT_TRUE(fs::exists(elsewhere / "00000002_abc.camera.jpg"));
}

TEST(UndoBringBack, AFileFromTheTrashIsTakenOnlyWhenItHasTheRemovedContent) {
    const std::string not_ours =
        "no file in the Trash from this photo's location has the content of the one that was removed, so they were "
        "left in the Trash (the removed file may have been emptied from the Trash)";
    const struct {
        const char* name;
        std::vector<std::pair<std::string, int64_t>> in_bin;  // content, deletion time; the item's own is "ours"
        int64_t file_bytes;  // 0: the size it was imported with
        std::optional<std::string> comes_back;
        std::string error;
        std::optional<std::string> stays = std::nullopt;  // a stranger's file left in the Trash
        std::optional<std::string> content_hash_of = std::nullopt;  // the bytes a rewrite recorded
    } cases[] = {
        {"ours was emptied from the Trash, an older file of the same path is there",
         {{"an older photo", S - 3600}}, 0, std::nullopt, not_ours, "an older photo"},
        {"the older file is nearer in time than ours", {{"an older photo", S - 3600}, {"ours", S + 7200}}, 0,
         "ours", "", "an older photo"},
        // An entry that knows only the imported bytes takes no other file for ours, whatever its
        // length and whenever it left: a file rewritten in place by an older version that did not
        // record it stays in the Trash, for the user to take back.
        {"a file of the recorded length, rewritten in place unrecorded, removed after the entry began",
         {{"ours, rewritten", S + 2}}, 15, std::nullopt, not_ours, "ours, rewritten"},
        {"a file of the recorded length, rewritten at import unrecorded", {{"ours, rewrote", S - 30}}, 13,
         std::nullopt, not_ours, "ours, rewrote"},
        // A black-out's undo sends the painted version from the same path to the Trash, with no
        // entry of this journal and within the same second as far as the Trash's clock tells.
        {"another act's file from the same path, removed as the entry began", {{"painted over", S}, {"ours", S + 1}},
         0, "ours", "", "painted over"},
        {"only another act's file from the same path is there", {{"painted over", S + 1}}, 0, std::nullopt,
         not_ours, "painted over"},
        {"ours, rewritten since with its new bytes recorded", {{"painted over", S}, {"ours, rewritten", S + 1}},
         15, "ours, rewritten", "", "painted over", "ours, rewritten"},
        // With the bytes the file held when it left on record, a file of the recorded length is
        // still another file: a painted version of the same size, whenever it was removed.
        {"another file of the recorded length, removed after the entry began", {{"painted version", S + 1}}, 15,
         std::nullopt, not_ours, "painted version", "ours, rewritten"},
        {"another file of the recorded length, removed just before the entry began", {{"painted version", S - 30}},
         15, std::nullopt, not_ours, "painted version", "ours, rewritten"},
        // No rewrite recorded: the file held the imported bytes.
        {"another file of the imported length", {{"pain", S + 1}}, 0, std::nullopt, not_ours, "pain"},
        {"ours as imported", {{"pain", S}, {"ours", S + 1}}, 0, "ours", "", "pain"},
    };
    for (const auto& c : cases) {
        Scene sc;
        auto item = sc.photo_item("2024/d.jpg", "ours");
        if (c.file_bytes) item.file_bytes = c.file_bytes;
        if (c.content_hash_of) {
            touch(sc.root / "rewritten", *c.content_hash_of);
            std::get<journal::PhotoSnapshot>(item.snapshot.value).content_hash = hash_of(sc.root / "rewritten");
        }
        const fs::path path = *item.file_real_path;
        for (const auto& [content, at] : c.in_bin) {
            touch(path, content);
            sc.bin.park(path, at);
        }
        const std::size_t parked = sc.bin.items.size();
        const auto r = sc.prepare(item);
        EXPECT_EQ(r.ready, c.error.empty()) << c.name;
        if (c.error.empty()) EXPECT_FALSE(r.error) << c.name << ": " << r.error.value_or("");
        else EXPECT_NE(r.error.value_or("").find(c.error), std::string::npos) << c.name << ": " << r.error.value_or("");
        if (c.comes_back) {
            std::ifstream in(path);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), *c.comes_back) << c.name;
        } else {
            EXPECT_FALSE(fs::exists(path)) << c.name;
        }
        // A stranger's file never leaves the Trash, so nothing is sent there again.
        EXPECT_EQ(sc.bin.items.size(), parked) << c.name;
        if (c.stays)
            EXPECT_TRUE(std::any_of(sc.bin.items.begin(), sc.bin.items.end(), [&](const BinItem& i) {
                return fs::exists(i.id) && text_of(i.id) == *c.stays;
            })) << c.name;
    }
}

TEST(UndoBringBack, QuarantineFilesAreFoundByTheirNameBehindThePrefix) {
    Scene s;
    const fs::path q = s.dir / "staging/recycle-1-2-3";
    auto item = [&](const std::string& name) {
        auto it = s.photo_item("2024/" + name, "x", "quarantine");
        fs::remove(*it.file_real_path);
        it.quarantine_dir = q.string();
        it.quarantine_name = name;
        return it;
    };
    touch(q / "12_IMG_0001.JPG", "x");
    touch(q / "IMG_0002.JPG", "x");
    touch(q / "1_a.jpg", "x");
    touch(q / "2_a.jpg", "x");
    touch(q / "7_img_0003.jpg", "x");
    undo::recover_quarantine_folders({item("IMG_0001.JPG")}, S, undo::build_bin_index(s.bin.access()), s.bin.access(),
                                     s.way(), s.table);
    EXPECT_TRUE(s.table.at(q.string()));
    EXPECT_EQ(s.bin.restores, 0);

    auto moved = s.prepare(item("IMG_0001.JPG"));
    EXPECT_TRUE(moved.ready) << moved.error.value_or("");
    EXPECT_TRUE(fs::exists(s.root / "2024/IMG_0001.JPG"));
    EXPECT_FALSE(fs::exists(q / "12_IMG_0001.JPG"));

    EXPECT_TRUE(s.prepare(item("0002.JPG")).ready);  // everything up to the first underscore goes
    EXPECT_EQ(s.prepare(item("IMG_0002.JPG")).error, "its file was not found in the recovered staging folder");
    EXPECT_EQ(s.prepare(item("IMG_0003.JPG")).error, "its file was not found in the recovered staging folder");
    EXPECT_EQ(s.prepare(item("a.jpg")).error,
              "2 files in the recovered batch share this name \u2014 could not tell them apart safely");
    auto unnamed = item("b.jpg");
    unnamed.quarantine_name.reset();
    EXPECT_EQ(s.prepare(unnamed).error, "no filename recorded for this item");
    auto elsewhere = item("b.jpg");
    elsewhere.quarantine_dir = (s.dir / "never-recovered").string();
    EXPECT_EQ(s.prepare(elsewhere).error,
              "the staging folder for this batch is gone \u2014 likely purged from the Trash");

    // A file standing in the way is never replaced.
    touch(s.root / "2024/taken.jpg", "someone else's");
    touch(q / "3_taken.jpg", "x");
    auto blocked = item("taken.jpg");
    touch(s.root / "2024/taken.jpg", "someone else's");
    EXPECT_FALSE(s.prepare(blocked).ready);
    EXPECT_TRUE(fs::exists(q / "3_taken.jpg"));

    undo::remove_emptied_quarantine_folders(s.table);
    EXPECT_TRUE(fs::exists(q));  // still holds unmatched files
    for (const auto& e : fs::directory_iterator(q)) fs::remove(e.path());
    undo::remove_emptied_quarantine_folders(s.table);
    EXPECT_FALSE(fs::exists(q));
}

TEST(UndoBringBack, QuarantineFoldersComeBackFromTheTrashOncePerRun) {
    Scene s;
    const fs::path q = s.dir / "staging/recycle-9";
    touch(q / "1_x.jpg", "x");
    s.bin.park(q, S + 1);
    const fs::path purged = s.dir / "staging/recycle-10";
    undo::ParsedItem a, b, c;
    a.recycle_mode = b.recycle_mode = c.recycle_mode = "quarantine";
    a.quarantine_dir = b.quarantine_dir = q.string();
    c.quarantine_dir = purged.string();
    auto index = undo::build_bin_index(s.bin.access());
    undo::recover_quarantine_folders({a, b, c}, S, index, s.bin.access(), s.way(), s.table);
    EXPECT_EQ(s.bin.restores, 1);
    EXPECT_TRUE(s.table.at(q.string()));
    EXPECT_FALSE(s.table.at(purged.string()));
    EXPECT_TRUE(fs::exists(q / "1_x.jpg"));
    undo::recover_quarantine_folders({a}, S, index, s.bin.access(), s.way(), s.table);
    EXPECT_EQ(s.bin.restores, 1);
}

// A quarantined file goes back only when it holds the bytes the entry recorded for it: the
// photo's as imported, or those it held after the program rewrote it in place. A file under
// the same name with other bytes (of any length) stays in the staging folder.
TEST(UndoBringBack, AQuarantinedFileGoesBackOnlyWithTheRecordedContent) {
    const struct {
        const char* name;
        const char* quarantined;             // what the staging folder holds under the name
        std::optional<std::string> rewritten; // the bytes the photo held when removed, when not the imported
        bool back;
        bool unrecorded = false;              // an older version's item: its length alone on record
    } cases[] = {
        {"the imported bytes", "our bytes", std::nullopt, true},
        {"other bytes of the same length", "her bytes", std::nullopt, false},
        {"other bytes of another length", "someone else's", std::nullopt, false},
        {"the bytes it held after a rewrite", "our bytes, turned", std::string("our bytes, turned"), true},
        {"the imported bytes after a rewrite", "our bytes", std::string("our bytes, turned"), false},
        {"the right length with nothing recorded of its bytes", "our bytes", std::nullopt, false, true},
    };
    for (const auto& c : cases) {
        Scene s;
        const fs::path q = s.dir / "staging/recycle-5";
        auto it = s.photo_item("2024/a.jpg", "our bytes", "quarantine");
        fs::remove(*it.file_real_path);
        auto& photo = std::get<journal::PhotoSnapshot>(it.snapshot.value);
        if (c.rewritten) {
            const fs::path scratch = s.dir / "scratch";
            touch(scratch, *c.rewritten);
            photo.content_hash = hash_of(scratch);
            photo.size = static_cast<int64_t>(c.rewritten->size());
            it.file_bytes = photo.size;
        }
        if (c.unrecorded) it.snapshot = journal::RowSnapshot{journal::RowSnapshot::PlainFile{}};
        it.quarantine_dir = q.string();
        touch(q / "4_a.jpg", c.quarantined);
        s.table[q.string()] = true;
        auto r = s.prepare(it);
        EXPECT_EQ(r.ready, c.back) << c.name << ": " << r.error.value_or("");
        EXPECT_EQ(fs::exists(q / "4_a.jpg"), !c.back) << c.name;
        if (c.back) EXPECT_EQ(text_of(s.root / "2024/a.jpg"), c.quarantined) << c.name;
        else {
            EXPECT_FALSE(fs::exists(s.root / "2024/a.jpg")) << c.name;
            EXPECT_EQ(text_of(q / "4_a.jpg"), c.quarantined) << c.name;
            EXPECT_EQ(r.error, c.unrecorded
                                   ? "nothing recorded says which bytes its file held when it was removed, so the file "
                                     "with its name in the recovered staging folder cannot be told to be it; it was "
                                     "left there and this item was not restored"
                                   : "the file with its name in the recovered staging folder is not the one that was "
                                     "removed (its content differs), so it was left there and this photo was not "
                                     "restored")
                << c.name;
        }
    }
}

// A side file sent to the real Trash by a removal that recorded the bytes it sent and where
// they went: the undo proves what stands at the file's place and what the Trash holds under
// the recorded name before anything moves, and says in words a Trash it cannot reach.
TEST(UndoBringBack, AFileIsTakenFromTheTrashWhereItWasRecordedOnlyWithTheBytesSent) {
    const std::string side(197, 's');
    enum class Meanwhile {
        Nothing,
        StrangerAtItsPlace,
        EntrySwapped,
        EntryEmptied,
        TrashOfAnotherUser,
        FolderLinkedAway,
        FolderLinkedAwayAsItComesBack,
        NoBytesRecorded
    };
    const struct {
        const char* name;
        Meanwhile meanwhile;
        std::string error;  // empty: it comes back
    } cases[] = {
        {"the Trash holds the bytes sent", Meanwhile::Nothing, ""},
        {"another file of the same length stands at its place", Meanwhile::StrangerAtItsPlace,
         "something already exists at this photo's original location"},
        {"the Trash entry was swapped for another file", Meanwhile::EntrySwapped, "is not the one that was removed"},
        {"the Trash entry was emptied", Meanwhile::EntryEmptied, "no longer in the Trash (it may have been purged)"},
        {"the Trash is another user's", Meanwhile::TrashOfAnotherUser, "its file is in the Trash of "},
        {"its folder was renamed away and a link to a folder outside put at its name", Meanwhile::FolderLinkedAway,
         "cannot take it back"},
        {"the same in the instant the file comes back", Meanwhile::FolderLinkedAwayAsItComesBack,
         "was moved or replaced while its file came back from the Trash"},
        // The Trash's name for it says where it went, not what lies under that name now.
        {"the removal recorded where it went but not its bytes", Meanwhile::NoBytesRecorded,
         "nothing recorded says which bytes its file held"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::TrashEnv env;
        const fs::path root = env.first() / "library";
        const fs::path file = root / "2024" / "IMG_0001.xmp";
        touch(file, side);
        std::vector<platform::TrashSlot> placed;
        ASSERT_TRUE(platform::trash_send(platform::trash_places(), {file}, {}, placed));
        ASSERT_EQ(placed.size(), 1u);
        undo::ParsedItem item;
        item.snapshot = journal::RowSnapshot{journal::RowSnapshot::PlainFile{}};
        item.file_real_path = file.string();
        item.file_bytes = 197;
        item.file_hash = platform::blake3_hex(std::span(reinterpret_cast<const uint8_t*>(side.data()), side.size()));
        item.recycle_mode = "direct";
        item.trash_dir = placed[0].trash.string();
        item.trash_name = placed[0].id;
        fs::path trash = placed[0].trash;
        const fs::path stored = trash / "files" / placed[0].id;
        const fs::path outside = env.first() / "outside";
        fs::create_directories(outside);
        const auto link_away = [&] {
            fs::rename(file.parent_path(), root / "2024-away");
            fs::create_directory_symlink(outside, file.parent_path());
        };
        auto bin = undo::system_bin();
        switch (c.meanwhile) {
            case Meanwhile::Nothing: break;
            case Meanwhile::StrangerAtItsPlace: touch(file, std::string(197, 'x')); break;
            case Meanwhile::EntrySwapped: touch(stored, std::string(456, 'y')); break;
            case Meanwhile::EntryEmptied: fs::remove(stored); break;
            case Meanwhile::TrashOfAnotherUser:
                // Another account's Trash, the item in it: not this user's to take from.
                trash = env.base() / "ann" / ".local/share/Trash";
                fs::create_directories(trash.parent_path());
                fs::rename(placed[0].trash, trash);
                item.trash_dir = trash.string();
                if (::geteuid() == 0) ASSERT_EQ(::chown(trash.c_str(), 4242, 4242), 0);
                else fs::permissions(trash, fs::perms::none);
                break;
            case Meanwhile::FolderLinkedAway: link_away(); break;
            case Meanwhile::FolderLinkedAwayAsItComesBack:
                bin.restore_slot = [&, real = bin.restore_slot](const fs::path& t, const std::string& id,
                                                               const fs::path& to, int into,
                                                               const platform::FileStamp& stamp) {
                    link_away();
                    return real(t, id, to, into, stamp);
                };
                break;
            case Meanwhile::NoBytesRecorded: item.file_hash.reset(); break;
        }
        undo::QuarantineTable table;
        auto index = undo::build_bin_index(bin);
        const auto r = undo::prepare_restore_item(item, static_cast<int64_t>(std::time(nullptr)), root, {}, index, bin, table);
        if (c.meanwhile == Meanwhile::TrashOfAnotherUser && ::geteuid() != 0)
            fs::permissions(trash, fs::perms::owner_all);
        EXPECT_EQ(r.ready, c.error.empty()) << r.error.value_or("");
        if (c.error.empty()) {
            EXPECT_EQ(text_of(file), side);
            EXPECT_FALSE(fs::exists(stored));
            EXPECT_FALSE(fs::exists(trash / "info" / (placed[0].id + ".trashinfo")));
            continue;
        }
        EXPECT_NE(r.error.value_or("").find(c.error), std::string::npos) << r.error.value_or("");
        // Nothing moved: what stood at the place stands, and the Trash keeps what it held.
        if (c.meanwhile == Meanwhile::StrangerAtItsPlace) {
            EXPECT_EQ(text_of(file), std::string(197, 'x'));
        } else {
            EXPECT_FALSE(fs::exists(file));
        }
        if (c.meanwhile == Meanwhile::StrangerAtItsPlace || c.meanwhile == Meanwhile::NoBytesRecorded)
            EXPECT_EQ(text_of(stored), side);
        if (c.meanwhile == Meanwhile::EntrySwapped) {
            EXPECT_EQ(text_of(stored), std::string(456, 'y'));
            EXPECT_NE(r.error->find(stored.string()), std::string::npos) << *r.error;
        }
        if (c.meanwhile == Meanwhile::TrashOfAnotherUser) {
            EXPECT_NE(r.error->find((env.base() / "ann").string() + " ("), std::string::npos) << *r.error;
            EXPECT_EQ(text_of(trash / "files" / placed[0].id), side);
        }
        // Nothing ever goes through the link: the folder outside stays empty, and a file that
        // came back went into the folder it was put back into, wherever that now stands.
        EXPECT_TRUE(fs::is_empty(outside));
        if (c.meanwhile == Meanwhile::FolderLinkedAway) EXPECT_EQ(text_of(stored), side);
        if (c.meanwhile == Meanwhile::FolderLinkedAwayAsItComesBack)
            EXPECT_EQ(text_of(root / "2024-away" / "IMG_0001.xmp"), side);
    }
}

}  // namespace
