// Before a model file is fetched: the licence allow-list with its three kinds of refusal,
// the publisher's listing read from hostile and odd JSON, and the plan that matches the
// catalog's files to the listing (checksums required, pinned or recorded, sizes, files
// already here).
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ai/aicatalog.h"
#include "ai/installplan.h"
#include "platform/digest.h"
#include "support/temp_dir.h"

namespace ai_install_plan_test {

namespace fs = std::filesystem;
using namespace installplan;
using aicatalog::CatalogModel;
using aicatalog::CatalogModelFile;
using aicatalog::FileRole;
using aicatalog::HashSource;
using testing_support::TempDir;

// These two fragments tell the refusals apart in the table below: one for text that combines
// licences, one for a name that is not on any list.
const std::string kCompound = "is a compound SPDX expression";
const std::string kUnknown = "Orrerium does not recognise the licence";

TEST(ModelLicence, AcceptsWholeIdentifiersAndSaysWhyItRefusesTheRest) {
    // A case with `accepted` filled in expects that exact spelling back; an empty one expects a
    // refusal containing `refusal_has`.
    struct Case {
        std::string licence, accepted, refusal_has;
    };
    // Surrounding blanks are ignored, including the no-break and ideographic spaces, and case is
    // folded to the listed spelling. An operator counts only as a word of its own, so
    // "MITORApache" is unknown rather than compound, while brackets alone make "(MIT)" compound.
    // "Apache 2.0" is unknown because a near miss is not corrected.
    const std::vector<Case> cases{
        {"  MIT \t", "MIT", ""},
        {"mit", "MIT", ""},
        {"apache-2.0", "Apache-2.0", ""},
        {"cc0-1.0", "CC0-1.0", ""},
        {"\u00a0Zlib\u3000", "Zlib", ""},
        {"Apache 2.0", "", kUnknown},
        {"MIT OR Apache-2.0", "", kCompound},
        {"apache-2.0 and mit", "", kCompound},
        {"Apache-2.0 WITH LLVM-exception", "", kCompound},
        {"(MIT)", "", kCompound},
        {"MIT/Apache-2.0", "", kUnknown},
        {"MITORApache", "", kUnknown},
        {"GPL-3.0-only", "", kUnknown},
        {"", "", "no licence is stated at all"},
        {" \t\n", "", "no licence is stated at all"},
    };
    for (const auto& c : cases) {
        auto r = check_licence(c.licence);
        if (!c.accepted.empty()) {
            ASSERT_TRUE(r.has_value()) << c.licence << ": " << r.error();
            EXPECT_EQ(*r, c.accepted);
        } else {
            ASSERT_FALSE(r.has_value()) << c.licence;
            EXPECT_NE(r.error().find(c.refusal_has), std::string::npos) << c.licence << ": " << r.error();
        }
    }
    // This is the third kind of refusal, for licences that are known and ruled out. The message
    // gives the reason and uses the listed spelling, "GPL-3.0", for the lower-case input.
    auto gpl = check_licence("gpl-3.0");
    ASSERT_FALSE(gpl.has_value());
    EXPECT_EQ(gpl.error(),
              "“GPL-3.0” is not a licence Orrerium may ship: the GPL's reciprocal source obligation is incompatible with "
              "a sold, closed-source binary. This one was looked at and ruled out deliberately — see the licence notes "
              "on this page.");
    auto nc = check_licence("CC-BY-NC-SA-4.0");
    ASSERT_FALSE(nc.has_value());
    EXPECT_NE(nc.error().find("the NC clause forbids commercial use, and Orrerium is sold"), std::string::npos);
    EXPECT_TRUE(check_licence(" MIT OR Apache-2.0 ").error().starts_with("“MIT OR Apache-2.0” is a compound SPDX expression"));
    // The refused list matches whole identifiers as well: one extra letter at the end is no match,
    // while a difference in case is.
    EXPECT_FALSE(find_refused_licence("AGPL-3.0-or-laterx").has_value());
    EXPECT_EQ(find_refused_licence("agpl-3.0-only")->identifier, "AGPL-3.0-only");
    // Every model of the catalog passes its own check.
    for (const auto& m : aicatalog::catalog()) EXPECT_TRUE(check_licence(m.licence).has_value()) << m.id;
}

const std::string kUpper = std::string(64, 'A');
const std::string kLower = std::string(64, 'a');

TEST(ModelListing, ReadsOnlyWhatItUsesAndDropsMalformedChecksums) {
    // Ten entries go in and seven come out. The ones with a number for a name, with no name, or
    // that are plain text are dropped without failing the listing. A bad checksum or size costs an
    // entry just that field.
    const std::string text = R"({"extra":1,"siblings":[
        {"rfilename":"a","lfs":{"oid":"sha256:sha256:)" + kUpper + R"(","size":10},"size":99},
        {"rfilename":"b","lfs":{"sha256":")" + std::string(63, 'a') + R"(","size":"12"},"size":7},
        {"rfilename":"c","lfs":{"sha256":")" + std::string(63, 'a') + R"(g"}},
        {"rfilename":"d","size":-3},
        {"rfilename":"e","size":5,"lfs":"not an object"},
        {"rfilename":7},
        "just text",
        {"size":4},
        {"rfilename":"a","lfs":{"sha256":")" + std::string(64, 'b') + R"("}},
        {"rfilename":"f","lfs":{"sha256":12,"oid":")" + kLower + R"("}}
    ]})";
    auto listed = read_listing(text);
    ASSERT_TRUE(listed.has_value()) << listed.error();
    ASSERT_EQ(listed->size(), 7u);
    // The "sha256:" prefix is removed even when it is repeated, and the digits are lowered. The
    // size of 10 inside "lfs" wins over the outer 99.
    EXPECT_EQ((*listed)[0].sha256, kLower);
    EXPECT_EQ((*listed)[0].size, 10u);
    EXPECT_FALSE((*listed)[1].sha256.has_value());
    EXPECT_FALSE((*listed)[1].size.has_value());  // the lfs size decides, even when unusable
    // This one has the right length of 64 characters but ends in 'g', which is not a hex digit;
    // the entry before it is one character short.
    EXPECT_FALSE((*listed)[2].sha256.has_value());
    EXPECT_FALSE((*listed)[3].size.has_value());
    // When "lfs" is not an object it is passed over, and the outer size is used.
    EXPECT_EQ((*listed)[4].size, 5u);
    // The second "a" is kept as an entry of its own; reading the listing does not merge repeated
    // names.
    EXPECT_EQ((*listed)[5].sha256, std::string(64, 'b'));
    EXPECT_FALSE((*listed)[6].sha256.has_value());  // "sha256" present but not a string: "oid" is not read

    // An empty list is a valid listing; a list that is absent or of the wrong type is an error.
    EXPECT_TRUE(read_listing(R"({"siblings":[]})")->empty());
    for (const std::string bad : {"", "[1]", "{\"siblings\":{}}", "{\"other\":[]}", "null"}) {
        auto r = read_listing(bad);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_TRUE(r.error() == "the publisher's file listing had no file list in it." ||
                    r.error().starts_with("the publisher's file listing could not be read: "))
            << r.error();
    }
    EXPECT_EQ(read_listing("[1]").error(), "the publisher's file listing had no file list in it.");
    EXPECT_TRUE(read_listing("{\"siblings\":[").error().starts_with("the publisher's file listing could not be read: "));
}

// The two files cover both ways of checking: a weight whose checksum the publisher must give, and
// a small file pinned on its first download. The first also has a repository path unlike its local
// name, so a mix-up of the two would show.
constexpr std::array<CatalogModelFile, 2> kFiles{{
    {"enc.onnx", "onnx/enc.onnx", 1000, FileRole::VisionEncoder, HashSource::PublishedSha256},
    {"tokenizer.json", "tokenizer.json", 300, FileRole::Tokenizer, HashSource::PinnedOnFirstDownload},
}};
const CatalogModel kModel{"tiny", "Tiny search", "", "MIT", "", "", "Acct/tiny", std::string_view("0123456789abcdef0123456789abcdef01234567"),
                          kFiles, 4, 77, 8, std::nullopt, aicatalog::ModelKind::Search, aicatalog::Tier::Everyday, true};
constexpr std::string_view kBase = "https://hub.example";

aicatalog::InstalledFile record(std::string name, uint64_t bytes, std::string sha) {
    aicatalog::InstalledFile f;
    f.model_id = "tiny";
    f.file_name = std::move(name);
    f.bytes = bytes;
    f.sha256 = std::move(sha);
    // The digest of what `put` writes at that size: a file is already here only when it proves so.
    platform::Blake3 h;
    // The digest is computed from `bytes` times 'x', which has to stay the same content that
    // `ModelPlan::put` writes. The `sha` passed in is independent of that content.
    h.update(std::string(bytes, 'x'));
    f.blake3 = h.hex();
    return f;
}

// Every test starts with an empty folder and an empty index, so a file counts as already here only
// after the test has both written and recorded it.
struct ModelPlan : ::testing::Test {
    TempDir models;
    aicatalog::InstalledIndex index;
    void put(const std::string& name, size_t bytes) {
        fs::create_directories(models / "tiny");
        std::ofstream(models.path() / "tiny" / name, std::ios::binary) << std::string(bytes, 'x');
    }
    Result<installplan::Plan> plan(std::vector<ListedFile> listed) {
        return plan_files(kModel, listed, index, models.path(), kBase);
    }
};

TEST_F(ModelPlan, MatchesEveryFileAndPricesWhatIsMissing) {
    // The file with no counterpart in the catalog is ignored, and of the two entries for the same
    // path the first is used. That gives 1200 from the listing plus the catalog's 300, so 1500
    // bytes to download.
    auto p = plan({{"README.md", std::nullopt, 5},
                   {"onnx/enc.onnx", kLower, 1200},
                   {"onnx/enc.onnx", std::string(64, 'd'), 1},
                   {"tokenizer.json", std::nullopt, std::nullopt}});
    ASSERT_TRUE(p.has_value()) << p.error();
    ASSERT_EQ(p->files.size(), 2u);
    EXPECT_EQ(p->files[0].file_name, "enc.onnx");
    EXPECT_EQ(p->files[0].url, "https://hub.example/Acct/tiny/resolve/0123456789abcdef0123456789abcdef01234567/onnx/enc.onnx");
    EXPECT_EQ(p->files[0].sha256, kLower);
    EXPECT_EQ(p->files[0].size, 1200u);  // the listing's size, the first match's
    EXPECT_FALSE(p->files[0].may_lack_checksum);
    EXPECT_EQ(p->files[1].size, 300u);  // the catalog's, when the listing gives none
    EXPECT_FALSE(p->files[1].sha256.has_value());
    EXPECT_TRUE(p->files[1].may_lack_checksum);
    EXPECT_EQ(p->to_download, 1500u);
}

TEST_F(ModelPlan, RefusesAMissingFileAnUncheckedWeightAndALargeUncheckedFile) {
    auto missing = plan({{"onnx/enc.onnx", kLower, 10}});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "“Tiny search” lists a file called tokenizer.json that https://hub.example does not have, "
                               "so Orrerium will not install a partial model. Nothing was downloaded.");
    // Repository paths are compared exactly, so "ONNX/" does not stand for "onnx/" and the file
    // counts as missing.
    auto case_differs = plan({{"ONNX/enc.onnx", kLower, 10}, {"tokenizer.json", std::nullopt, 10}});
    ASSERT_FALSE(case_differs.has_value());
    auto unchecked = plan({{"onnx/enc.onnx", std::nullopt, 10}, {"tokenizer.json", std::nullopt, 10}});
    ASSERT_FALSE(unchecked.has_value());
    EXPECT_EQ(unchecked.error(), "https://hub.example publishes no checksum for onnx/enc.onnx, and Orrerium will not "
                                 "install a weight file it cannot check. Nothing was downloaded.");
    // A size exactly at the limit is accepted and one byte more is refused. The limit follows the
    // catalog's marking of the file: the second listing does carry a checksum for the tokenizer,
    // and it is refused all the same.
    EXPECT_TRUE(plan({{"onnx/enc.onnx", kLower, 10}, {"tokenizer.json", std::nullopt, kUncheckedLimit}}).has_value());
    auto large = plan({{"onnx/enc.onnx", kLower, 10}, {"tokenizer.json", kLower, kUncheckedLimit + 1}});
    ASSERT_FALSE(large.has_value());
    EXPECT_EQ(large.error(), "https://hub.example now offers tokenizer.json as a 8 MB file. Orrerium only accepts a file "
                             "with no published checksum when it is small; this one is not, so nothing was downloaded.");
}

TEST_F(ModelPlan, KnowsWhatIsAlreadyHereAndPinsARecordedChecksum) {
    put("enc.onnx", 1000);
    put("tokenizer.json", 300);
    const std::string pinned = std::string(64, 'e');
    // The listing gives no checksum for the tokenizer, so the recorded one is taken over into the
    // plan and a later download has to match the first.
    index.files = {record("enc.onnx", 1000, kLower), record("tokenizer.json", 300, pinned)};
    auto p = plan({{"onnx/enc.onnx", kLower, 1000}, {"tokenizer.json", std::nullopt, 300}});
    ASSERT_TRUE(p.has_value()) << p.error();
    EXPECT_TRUE(p->files[0].already_here);
    EXPECT_TRUE(p->files[1].already_here);
    EXPECT_EQ(p->files[1].sha256, pinned);
    EXPECT_EQ(p->to_download, 0u);

    // The hub now lists another size: fetched again. A size on disk unlike the record's: fetched.
    put("tokenizer.json", 299);
    // Each file fails a different comparison: enc.onnx has 1000 bytes where the listing now says
    // 1001, and the tokenizer has 299 where its record says 300. Both are fetched whole, 1001 +
    // 300 = 1301.
    auto changed = plan({{"onnx/enc.onnx", kLower, 1001}, {"tokenizer.json", std::nullopt, 300}});
    ASSERT_TRUE(changed.has_value());
    EXPECT_FALSE(changed->files[0].already_here);
    EXPECT_FALSE(changed->files[1].already_here);
    EXPECT_EQ(changed->to_download, 1301u);
}

}  // namespace ai_install_plan_test
