// The models folder's index and the checks that decide whether an installed file may be
// used: the exact file written, hostile index texts read as empty, every verdict of the
// check with its sentence, and saves that never leave the index missing or half-written.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ai/aicatalog.h"
#include "platform/digest.h"
#include "support/temp_dir.h"

namespace ai_store_test {

namespace fs = std::filesystem;
using namespace aicatalog;
using testing_support::TempDir;

// Creates the missing parent folders and replaces any earlier content. The stream closes at the
// end of the statement, so the file is complete on return.
void write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as an empty string, not as an error, so a missing file shows
// up in the comparison that follows.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The size and the BLAKE3 digest are worked out from `bytes`, so a record matches a file with just
// that content. sha256 does not depend on `bytes`, and files still pass the full check below with
// it: the verdicts rest on size and BLAKE3.
InstalledFile record(std::string model, std::string name, const std::string& bytes) {
    InstalledFile f;
    f.model_id = std::move(model);
    f.file_name = std::move(name);
    f.bytes = bytes.size();
    f.sha256 = std::string(64, 'a');
    f.blake3 = platform::blake3_hex({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    f.source_url = "https://example.invalid/f";
    f.revision = "r1";
    f.installed_utc = "2026-01-02T03:04:05Z";
    return f;
}

TEST(InstalledIndexFile, IsWrittenWithFixedKeysAndReadBack) {
    TempDir dir;
    InstalledIndex index;
    index.files.push_back(record("clip-vit-b32-int8", "vision.onnx", "abc"));
    index.files.back().hash_source = HashSource::PinnedOnFirstDownload;
    // One active model is set and the other left unset, so the expected text shows both forms, a
    // string and null.
    index.active_enhance_model = "swin2sr-realworld-x4";
    ASSERT_TRUE(save_installed_index(dir.path() / "models", index));  // the folder is made first
    const std::string text = read(dir.path() / "models" / "installed.json");
    // The whole text is compared, so key order, indentation and the final line break are part of
    // the format. The 3 is the length of “abc”.
    EXPECT_EQ(text,
              "{\n"
              "  \"files\": [\n"
              "    {\n"
              "      \"model_id\": \"clip-vit-b32-int8\",\n"
              "      \"file_name\": \"vision.onnx\",\n"
              "      \"bytes\": 3,\n"
              "      \"sha256\": \"" + std::string(64, 'a') + "\",\n"
              "      \"blake3\": \"" + index.files[0].blake3 + "\",\n"
              "      \"hash_source\": \"pinned_on_first_download\",\n"
              "      \"source_url\": \"https://example.invalid/f\",\n"
              "      \"revision\": \"r1\",\n"
              "      \"installed_utc\": \"2026-01-02T03:04:05Z\"\n"
              "    }\n"
              "  ],\n"
              "  \"active_search_model\": null,\n"
              "  \"active_enhance_model\": \"swin2sr-realworld-x4\"\n"
              "}\n");
    // Equality of the whole index shows that nothing is lost on the way, including the hash source
    // and the unset search model.
    EXPECT_EQ(read_installed_index(dir.path() / "models"), index);
    // Nothing beside the index: no temporary of the save is left.
    for (const auto& e : fs::directory_iterator(dir.path() / "models"))
        EXPECT_EQ(e.path().filename(), "installed.json") << e.path();
}

TEST(InstalledIndexFile, HostileTextsReadAsTheEmptyIndex) {
    // A valid entry that leaves out revision. The cases reuse it so that what surrounds it decides
    // the result.
    const std::string entry =
        R"({"model_id":"m","file_name":"f","bytes":3,"sha256":"s","blake3":"b","hash_source":"published_sha256",)"
        R"("source_url":"u","installed_utc":"t"})";
    struct Case {
        const char* what;
        std::string text;
        bool empty;
    };
    // One fault anywhere empties the whole index; no valid part is kept. In the cases with a
    // second object or a repeated key the entry itself is valid, so a parser that took the first
    // object or the last key would show a file. Unknown keys are the exception and do no harm.
    const Case cases[] = {
        {"an empty object", "{}", true},
        {"an entry without revision reads", R"({"files":[)" + entry + "]}", false},
        {"an unknown hash source", R"({"files":[{"model_id":"m","file_name":"f","bytes":3,"sha256":"s","blake3":"b","hash_source":"sha1","source_url":"u","installed_utc":"t"}]})", true},
        {"a second object after the first", R"({"files":[)" + entry + "]}{}", true},
        {"a key given twice", R"({"files":[)" + entry + R"(],"active_search_model":"a","active_search_model":"b"})", true},
        {"a size that is negative", R"({"files":[{"model_id":"m","file_name":"f","bytes":-3,"sha256":"s","blake3":"b","hash_source":"published_sha256","source_url":"u","installed_utc":"t"}]})", true},
        {"a size written as text", R"({"files":[{"model_id":"m","file_name":"f","bytes":"3","sha256":"s","blake3":"b","hash_source":"published_sha256","source_url":"u","installed_utc":"t"}]})", true},
        {"an entry lacking its digest", R"({"files":[{"model_id":"m","file_name":"f","bytes":3,"sha256":"s","hash_source":"published_sha256","source_url":"u","installed_utc":"t"}]})", true},
        {"a choice that is a number", R"({"active_search_model":7})", true},
        {"files that are not a list", R"({"files":{}})", true},
        {"not JSON at all", "\x89PNG\r\n", true},
        {"unknown keys are read past", R"({"files":[)" + entry + R"(],"extra":[1,2]})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const InstalledIndex index = parse_installed_index(c.text);
        EXPECT_EQ(index.files.empty(), c.empty);
        // revision may be left out and then reads as empty, whereas an entry without blake3
        // empties the index.
        if (!c.empty) EXPECT_EQ(index.files[0].revision, "");
        // For the choice given as a number this is the check that counts: that text has no files,
        // so the list would be empty in any case.
        if (c.empty) EXPECT_FALSE(index.active_search_model);
    }
}

// Watches the folder through inotify while an existing index is saved over. The first save happens
// before the watch is set, so the events read come from the second.
TEST(InstalledIndexFile, ASaveReplacesTheOldIndexWithoutEverRemovingIt) {
    TempDir dir;
    const fs::path models = dir.path() / "models";
    InstalledIndex index;
    index.files.push_back(record("clip-vit-b32-int8", "vision.onnx", "abc"));
    ASSERT_TRUE(save_installed_index(models, index));
    // A reader that looks between a removal and a rename would find no index at all and
    // take every installed model for damaged: the folder must never see installed.json go.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Renaming a temporary over the index reports IN_MOVED_FROM for the temporary's name, which is
    // expected. That is why the loop looks at the name and does not count events.
    ASSERT_GE(::inotify_add_watch(watch, models.c_str(), IN_DELETE | IN_MOVED_FROM), 0);
    index.active_search_model = "clip-vit-b32-int8";
    ASSERT_TRUE(save_installed_index(models, index));
    // The events are read in place through a cast pointer, so the buffer needs the alignment of
    // inotify_event.
    alignas(inotify_event) char buf[4096];
    // The watch is non-blocking: with no events waiting, read gives -1 and the loop is not
    // entered, which counts as a pass.
    const ssize_t n = ::read(watch, buf, sizeof buf);
    for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        if (ev->len) EXPECT_STRNE(ev->name, "installed.json") << "the old index was removed before the new one arrived";
        // Events differ in length: the fixed part is followed by ev->len bytes of name with
        // padding. A step of sizeof alone would land inside the name.
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
    ::close(watch);
    EXPECT_EQ(read_installed_index(models), index);
}

TEST(InstalledIndexFile, AnythingButAPlainFileInItsPlaceReadsAsEmptyAtOnce) {
    TempDir dir;
    const fs::path fifo = dir.path() / "pipe";
    const fs::path folder = dir.path() / "folder";
    // The two names are folders that take the place of the models folder; the odd thing in each is
    // its installed.json, a pipe in one and a directory in the other.
    fs::create_directories(fifo);
    ASSERT_EQ(::mkfifo((fifo / "installed.json").c_str(), 0600), 0);
    fs::create_directories(folder / "installed.json");
    // A pipe nobody writes to would hold a reader that waits for it forever.
    for (const fs::path& models : {fifo, folder}) {
        SCOPED_TRACE(models.filename().string());
        EXPECT_EQ(read_installed_index(models), InstalledIndex{});
    }
}

TEST(InstalledIndexFile, ASaveThatCannotRenameLeavesNoPartFile) {
    TempDir dir;
    const fs::path models = dir.path() / "models";
    // A folder in the index's place: the rename over it fails.
    fs::create_directories(models / "installed.json" / "inside");
    auto saved = save_installed_index(models, InstalledIndex{});
    ASSERT_FALSE(saved);
    // The rest of the sentence is left open, as it gives the reason for the failure.
    EXPECT_TRUE(saved.error().starts_with("Could not save the model index: ")) << saved.error();
    for (const auto& e : fs::directory_iterator(models))
        EXPECT_EQ(e.path().filename(), "installed.json") << "a temporary of the save was left: " << e.path();
    // The failed save must also leave what stood in the way untouched, down to the folder inside
    // it.
    EXPECT_TRUE(fs::is_directory(models / "installed.json" / "inside"));
}

// Sets up one file for each situation, then asks for a verdict by name. Quick and full checks
// differ in one respect here: the full one compares the digest as well.
TEST(ModelFileCheck, GivesEachVerdictWithItsSentence) {
    TempDir dir;
    const fs::path models = dir.path();
    const std::string bytes = "model bytes";
    write(models / "m" / "ok.onnx", bytes);
    write(models / "m" / "short.onnx", bytes.substr(1));
    write(models / "m" / "norecord.onnx", bytes);
    // Also 11 bytes long, like the recorded content, so the size cannot give it away and the
    // digest must.
    write(models / "m" / "changed.onnx", "model bytez");
    write(models / "m" / "upper.onnx", bytes);
    write(models / "m" / "twice.onnx", bytes);
    fs::create_directories(models / "m" / "folder.onnx");
    fs::create_symlink(models / "m" / "ok.onnx", models / "m" / "link.onnx");

    // norecord.onnx is left out on purpose. twice.onnx has two records, of which the one made from
    // “other” does not fit; a matching record is enough for the file to count as present.
    std::vector<InstalledFile> files = {record("m", "ok.onnx", bytes), record("m", "short.onnx", bytes),
                                        record("m", "changed.onnx", bytes), record("m", "upper.onnx", bytes),
                                        record("m", "folder.onnx", bytes), record("m", "link.onnx", bytes),
                                        record("m", "twice.onnx", bytes), record("m", "twice.onnx", "other")};
    // Index 3 is upper.onnx, so the order of the list above matters. Its digest in capitals must
    // still match, which means the hex is compared without regard to case.
    for (auto& c : files[3].blake3) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    struct Case {
        const char* name;
        bool full;
        const char* verdict;  // missing, present, refused
        std::string reason;
    };
    // gone.onnx has neither a file nor a record and must be missing, not refused: absence is
    // settled before the record. A directory counts as missing too, though it has a record.
    // changed.onnx appears twice, since the quick check accepts what the full one refuses.
    const Case cases[] = {
        {"ok.onnx", true, "present", ""},
        {"gone.onnx", true, "missing", ""},
        {"folder.onnx", true, "missing", ""},
        {"link.onnx", true, "present", ""},
        {"upper.onnx", true, "present", ""},
        {"twice.onnx", true, "present", ""},
        {"norecord.onnx", false, "refused",
         "“norecord.onnx” is on this computer but Orrerium has no record of installing it, so it has nothing to check "
         "it against and will not use it. Remove it and install the model again."},
        {"short.onnx", true, "refused",
         "“short.onnx” is 10 bytes but should be 11. It is incomplete or is a different file, and Orrerium will not "
         "use it."},
        {"changed.onnx", false, "present", ""},
        {"changed.onnx", true, "refused",
         "“changed.onnx” does not match the checksum Orrerium recorded when it was installed, so Orrerium will not use "
         "it. Remove the model and install it again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.full ? " (full)" : " (quick)"));
        const FileCheck v = check_model_file(models, "m", c.name, files, c.full);
        if (std::string(c.verdict) == "missing") EXPECT_TRUE(std::holds_alternative<FileMissing>(v));
        if (std::string(c.verdict) == "present") {
            ASSERT_TRUE(std::holds_alternative<FilePresent>(v));
            // For link.onnx this is the size of the file it points to, 11 bytes, not that of the
            // link.
            EXPECT_EQ(std::get<FilePresent>(v).bytes, bytes.size());
            // The path is the one asked for; a link is not resolved to its target.
            EXPECT_EQ(std::get<FilePresent>(v).path, (models / "m" / c.name).string());
        }
        if (std::string(c.verdict) == "refused") {
            ASSERT_TRUE(std::holds_alternative<FileRefused>(v));
            EXPECT_EQ(std::get<FileRefused>(v).reason, c.reason);
        }
    }
}

TEST(ModelFileCheck, HashFileCountsEveryByteAcrossPieces) {
    TempDir dir;
    // 2 × 1048576 + 17 = 2097169 bytes: too long for one small read and not a round multiple, so a
    // dropped tail would change both the count and the digest.
    std::string big((1 << 20) * 2 + 17, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    write(dir.path() / "big", big);
    auto d = hash_file(dir.path() / "big");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->bytes, big.size());
    // The digest of the file must equal the one taken over the whole text in a single call,
    // however the file was read.
    EXPECT_EQ(d->blake3, platform::blake3_hex({reinterpret_cast<const uint8_t*>(big.data()), big.size()}));
    // A file that is not there is a failure, not the digest of zero bytes.
    EXPECT_FALSE(hash_file(dir.path() / "absent"));
}

// Neither a different case nor a trailing space is forgiven; an unknown id gives nullptr, which
// callers have to check for.
TEST(ModelCatalog, LooksUpIdsExactly) {
    EXPECT_NE(find_model("clip-vit-b32-int8"), nullptr);
    EXPECT_EQ(find_model("CLIP-vit-b32-int8"), nullptr);
    EXPECT_EQ(find_model("clip-vit-b32-int8 "), nullptr);
}

}  // namespace ai_store_test
