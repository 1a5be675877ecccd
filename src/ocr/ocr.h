// Reading the text in the library's photos: the text scan (job kind ocr_scan) that reads
// every photo not read yet, scores it again as a meme with the text it found, votes on which
// way is up from how well each quarter turn reads, and scores it for boarding passes and
// tickets; the commands of the text page (the recogniser's capability and the counts, the
// start of the scan, the text of one photo); and the recogniser Go reads new photos with.
//
// The recognition itself is the recognition library's (glimmer/ocr.h). Workers of the scan
// only decode, read and score; every catalog write happens on the job's thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <glimmer/ocr.h>

#include "catalog/sqlite.h"
#include "command/call_context.h"
#include "core/json.h"
#include "core/result.h"
#include "imaging/meme_detector.h"
#include "importer/text_at_import.h"
#include "jobs/executor.h"
#include "library/proven_read.h"
#include "settings/settings.h"

namespace command {
class CommandTable;
}

namespace ocr {

// The current library for the text commands: the settings copied (the lock released at
// once), "Set a library folder in Settings first." without a library folder, else the
// catalog opened, or its own error text.
struct Library {
    catalog::Connection conn;
    std::filesystem::path root;
    settings::Settings settings;
};
Result<Library> open_library(const command::State& state);

// Why a photo is never read for text ("videos are never read for text", "a camera RAW is
// never read for text"), or none when it may be.
std::optional<std::string_view> text_reading_refusal(std::string_view original_name, bool is_video, bool raw_linked);

// ---- which way is up

// The turn applied to the stored picture before it is read: the one that makes it upright.
inline constexpr std::array<std::string_view, 4> kRotationLabels{"none", "cw90", "cw180", "cw270"};
// The long side the four turns are read at, at most.
inline constexpr uint32_t kOrientationSide = 1600;

struct RotationReading {
    float score = 0;     // legible characters
    uint32_t words = 0;  // words the recogniser returned as the picture stands
    uint8_t rotation = 0;
};
struct OrientationVote {
    uint8_t rotation = 0;
    float confidence = 0;  // the winning margin, 0.25..1
    std::string_view label() const { return kRotationLabels[rotation & 3]; }
};

// The legible characters and the count of the words the recogniser read as the picture stands
// (words it read turned count nothing).
RotationReading score_reading(const std::vector<glimmer::ocr::OcrWord>& words, uint8_t rotation);
// The vote from the four readings (in any order): the best must hold at least 12 legible
// characters in more than two words and lead the next by a quarter of its own score.
std::optional<OrientationVote> decide_orientation(std::array<RotationReading, 4> readings);
// The size the turns are read at: within 1600 × 1600, proportions kept; the same size when
// it fits already.
std::pair<uint32_t, uint32_t> orientation_copy_size(uint32_t width, uint32_t height);
// Reads the picture at its four quarter turns with the backend and votes. `upright` is the
// reading of the whole picture as stored, used for the unturned read when the picture was not
// reduced (it is the same read). No vote when any read fails.
std::optional<OrientationVote> vote_orientation(const umbra::Picture& image, const glimmer::ocr::OcrBackend& backend,
                                                const glimmer::ocr::TextRecord* upright = nullptr);
// The picture turned `rotation` quarter turns clockwise (the turn a vote names).
umbra::Picture turned(const umbra::Picture& image, uint8_t rotation);
// A finding in a picture of width × height, as it lies in that picture turned `rotation`
// quarter turns clockwise.
glimmer::ocr::TextFinding turned(const glimmer::ocr::TextFinding& finding, uint32_t width, uint32_t height,
                                 uint8_t rotation);

// Where the text was found, the turns are read on a sample of it rather than on the whole
// picture: of the lines running the way most glyphs line up, the one with the most glyphs,
// cut to about thirty of them, and the lines nearest it while it holds fewer, with a third
// of a glyph's height around them. None when no line was found.
inline constexpr uint32_t kSampleMarks = 32;
struct VoteSample {
    glimmer::ocr::TextRegion region;
    bool vertical = false;  // its lines run up or down the picture as stored
};
std::optional<VoteSample> vote_sample(const glimmer::ocr::TextFinding& finding, uint32_t width, uint32_t height);
// The vote from the sample cut out of the picture, reduced as the picture's copy would be
// (within 1600 × 1600). Lines running across the picture read as words only as they stand or
// upside down, lines running up or down it only at a quarter turn either way: those two turns
// are read, and the other two count as reading nothing. No vote when a read fails.
std::optional<OrientationVote> vote_on_sample(const umbra::Picture& image, const VoteSample& sample,
                                              const glimmer::ocr::OcrBackend& backend);
// Keeps the vote; a row the user reviewed keeps its `reviewed`. A failure is ignored.
void record_vote(catalog::Connection& conn, int64_t photo_id, const OrientationVote& vote);

// ---- the text scan

struct OcrWorkItem {
    std::string original_name;
    std::string extension;  // after the name's last ".", ASCII lower-cased; "" without one
    proven_read::Source source;  // the photo's file, as its row proves it
    int64_t photo_id = 0;
};

struct OcrPhotoResult {
    std::string original_name;
    std::optional<glimmer::ocr::TextRecord> reading;
    std::optional<meme_detector::MemeEvidence> meme;  // exactly when there is a reading
    std::optional<OrientationVote> vote;
    std::optional<std::string> failure;  // "<original_name>: <reason>" exactly when there is none
    int64_t photo_id = 0;
};

// Decodes, finds where its text is, votes, reads and scores one photo; touches no catalog.
// Any thread. The file is the photo's as its row proves it, read once: one that is not (a link
// at its place, another file, one changed) is not read, and the failure says why. The vote is taken first, on a sample of the text found: a photo it turns is
// read turned that way, every other one as stored, each only where text was found (nothing
// at all is read of a photo without writing). When marks are found all over the picture it
// is read whole and votes on its whole copy, and a photo that vote turns is read once more
// turned, that reading kept when it holds more legible characters.
OcrPhotoResult read_one_photo(const OcrWorkItem& item);
using PhotoReader = std::function<OcrPhotoResult(const OcrWorkItem&)>;

// What a photo's text, once stored, tells about the photo, kept beside it: the boarding pass or
// ticket found in the text, and the meme score taken with the text (a photo marked not a
// meme stays not routable). Every path that stores text read from a library photo calls it,
// so a photo read after its import is judged as one read while it was imported.
void keep_what_the_text_says(catalog::Connection& conn, const OcrPhotoResult& r);

struct ScanCounters {
    uint64_t read = 0, with_text = 0, unreadable = 0;
    std::string current;
    uint64_t workers = 1;
    std::vector<std::string> errors;  // the first 50
};
inline constexpr std::size_t kMaxErrors = 50;
core::Json progress_detail(const ScanCounters& c, const glimmer::ocr::OcrCapability& capability, uint64_t done,
                           uint64_t total);

// The body of ocr_scan. `read` reads one photo (read_one_photo; called on any number of
// workers at once).
jobs::JobOutcome run_ocr_scan(jobs::JobInputs& in, const PhotoReader& read);
jobs::JobOutcome run_ocr_scan(jobs::JobInputs& in);

// ---- commands

Result<core::Json> ocr_status(command::CallContext& ctx);
Result<int64_t> ocr_scan_start(command::CallContext& ctx);
Result<core::Json> photo_text(command::CallContext& ctx, int64_t photo_id);

// The recogniser Go's picture step reads new photos with while text is read at import.
importer::TextRecognizer import_recognizer();

// Binds the commands and puts the scan's body in the program's table.
void register_commands(command::CommandTable& table);
// Puts the import recogniser in place.
void register_analysers();

}  // namespace ocr
