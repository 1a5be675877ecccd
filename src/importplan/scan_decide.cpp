#include "importplan/scan_decide.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/filekinds.h"
#include "core/json.h"
#include "core/text.h"
#include "duplicates/conflicts.h"
#include "imaging/glance.h"
#include "imaging/phash.h"
#include "imaging/decode.h"
#include "imaging/imaging.h"
#include "imaging/meme_detector.h"
#include "imaging/pictures.h"
#include "importer/copy_in.h"
#include "importer/go_run.h"
#include "library/folders.h"
#include "library/kept_copy.h"
#include "importer/pair_helpers.h"
#include "importer/photo_row.h"
#include "importer/seen_pictures.h"
#include "importer/text_at_import.h"
#include "library/transfer.h"
#include "core/utf8.h"
#include "tiffconvert/pending.h"
#include "undng/probe.h"

namespace importplan {

namespace fs = std::filesystem;

namespace {

bool is_null(const metadata::SqlValue& v) { return std::holds_alternative<std::monostate>(v); }

// The RAW test of a held copy: its original name's extension, or its being a linked RAW.
bool held_is_raw(std::string_view original_name, bool raw_linked) {
    return raw_linked || decode::is_raw_extension(false, core::lower_extension_text(original_name));
}

struct HeldCopy {
    std::string original_name;
    int64_t size = 0;
    std::string taken_at;
    bool raw_linked = false;
    std::optional<int64_t> width, height;
    std::string rel_path;
    std::optional<int64_t> orientation;  // EXIF, 1 to 8
};

std::optional<HeldCopy> read_held_copy(catalog::Connection& conn, int64_t id) {
    auto st = conn.prepare(
        "SELECT COALESCE(original_name,''), COALESCE(size,0), COALESCE(taken_at,''), COALESCE(raw_linked,0), width, "
        "height, COALESCE(rel_path,''), orientation FROM photos WHERE id=?1");
    if (!st) return std::nullopt;
    st->bind(1, id);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    HeldCopy h;
    h.original_name = st->column_text(0);
    h.size = st->column_int(1);
    h.taken_at = st->column_text(2);
    h.raw_linked = st->column_int(3) != 0;
    h.width = st->column_opt_int(4);
    h.height = st->column_opt_int(5);
    h.rel_path = st->column_text(6);
    h.orientation = st->column_opt_int(7);
    return h;
}

// Ten or more held files sharing this perceptual hash mark it as one that unrelated pictures
// share (a blank frame, a solid colour); the log says how often it was met.
bool low_information(catalog::Connection& conn, uint64_t phash) {
    if (phash == 0) return false;
    auto st = conn.prepare("SELECT COUNT(*) FROM (SELECT 1 FROM review_queue WHERE phash=?1 LIMIT 10)");
    if (!st) return false;
    st->bind(1, static_cast<int64_t>(phash));
    auto row = st->step();
    if (!row || !*row || st->column_int(0) < 10) return false;
    if (auto log = conn.prepare(
            "INSERT INTO low_info_hash_log(phash, occurrences, first_logged_at, last_logged_at) "
            "VALUES (?1, 1, datetime('now','localtime'), datetime('now','localtime')) "
            "ON CONFLICT(phash) DO UPDATE SET occurrences=occurrences+1, last_logged_at=excluded.last_logged_at")) {
        log->bind(1, std::to_string(static_cast<int64_t>(phash)));
        (void)log->run();
    }
    return true;
}

// How many look-alikes are looked at closer (each through its thumbnail) before a file that
// matches none of them comes in as a new photo.
constexpr std::size_t kCandidatesLookedAt = 8;

// Pictures up to this size are read whole; larger ones are streamed and decoded from the file.
constexpr uint64_t kWholeReadLimit = uint64_t{256} << 20;

// The bytes of a picture already read, decoded by what their first bytes say they are; the
// formats the general decoders take from memory are decoded there (`from_bytes` then says
// so), anything else (and a picture those decoders refuse) from the file, with every
// fallback of the file decoder.
decode::Decoded decode_read_picture(std::span<const uint8_t> bytes, const fs::path& path, bool& from_bytes) {
    from_bytes = false;
    const auto format = imaging::format_from_content(bytes.first(std::min<std::size_t>(bytes.size(), 16)));
    if (format && (*format == imaging::Format::Jpeg || *format == imaging::Format::Png ||
                   *format == imaging::Format::WebP || *format == imaging::Format::Gif))
        if (auto picture = imaging::load_bytes(bytes, *format)) {
            from_bytes = true;
            return std::move(*picture);
        }
    // A HEIF or AVIF from the same bytes, through the codec the file's decode would use: the
    // scan's decode is then the only one the import makes of it.
    if (!format)
        if (auto picture = decode::decode_heif_bytes(bytes, core::lower_extension(path)); picture && *picture) {
            from_bytes = true;
            return std::move(*picture);
        }
    return decode::decode_image(path);
}

void set_fingerprint(FileFacts& facts, const std::optional<phash::Fingerprint>& fingerprint) {
    if (!fingerprint) return;
    facts.phash = fingerprint->hash;
    facts.phash_orientations = fingerprint->orientations;
}

}  // namespace

std::string file_fingerprint(const fs::path& path, int64_t bytes) {
    struct stat st {};
    int64_t seconds = 0;
    if (::stat(path.c_str(), &st) == 0 && st.st_mtim.tv_sec > 0) seconds = static_cast<int64_t>(st.st_mtim.tv_sec);
    return fmt::format("{}:{}", bytes, seconds);
}

uint8_t clamp_likeness(int64_t threshold) { return static_cast<uint8_t>(std::clamp<int64_t>(threshold, 95, 100)); }

// Whether a DNG carries the camera RAW file it was made from: a few small reads of its first
// directory, never the embedded data.
bool carries_embedded_original(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool found = false;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        auto probe = undng::read_original_raw_tags(fd, static_cast<uint64_t>(st.st_size));
        found = probe && std::holds_alternative<undng::Found>(*probe);
    }
    ::close(fd);
    return found;
}

namespace {
// The bytes of the last picture this thread read whole, kept for the next while it keeps reads.
thread_local std::vector<uint8_t> kept_read;
thread_local bool keeping_reads = false;
// A larger file's memory is not kept: a camera's largest is a few tens of megabytes.
constexpr std::size_t kMostKeptRead = std::size_t{64} << 20;
}  // namespace

KeepingReads::KeepingReads() { keeping_reads = true; }

KeepingReads::~KeepingReads() {
    keeping_reads = false;
    let_kept_read_go();
}

std::size_t kept_read_bytes() { return kept_read.capacity(); }

void let_kept_read_go() { kept_read = std::vector<uint8_t>(); }  // "= {}" would keep the capacity

std::size_t facts_memory_need(const ScanEntry& entry) {
    // A video or a RAW file is streamed through the hash a buffer at a time; a RAW file's
    // largest preview is decoded whole, as large as a camera's picture.
    constexpr std::size_t kStreamed = std::size_t{8} << 20;
    constexpr std::size_t kCameraPicture = std::size_t{24'000'000} * 4;
    if (entry.video) return kStreamed;
    if (entry.raw) return kStreamed + kCameraPicture;
    const uint64_t bytes = entry.bytes > 0 ? static_cast<uint64_t>(entry.bytes) : 0;
    const std::size_t whole = bytes <= kWholeReadLimit ? static_cast<std::size_t>(bytes) : kStreamed;
    const auto header = imaging::read_picture_header(entry.path);
    if (!header || header->width == 0 || header->height == 0) return whole + kCameraPicture;
    // The pixels decoded (at least RGB) are held throughout; beside them, one stage at a time,
    // never two together: a HEIF decoder's planes and its interleaved picture while it decodes
    // (freed before anything reads the pixels), a grey copy for the detector, and when the
    // words are read here, the recogniser's own copies of what it reads (a camera picture's
    // worth of them several times over where the finder sees text across it). The most the
    // reading holds is the pixels and the largest of those.
    const uint64_t pixels = uint64_t{header->width} * header->height;
    const uint64_t decoder = header->heif ? 6 : 0, detector = 1, words = importer::text_at_import_wanted() ? 4 : 0;
    const uint64_t per_pixel = std::max<uint64_t>(header->bands, 3) + std::max({decoder, detector, words});
    return whole + static_cast<std::size_t>(std::min<uint64_t>(pixels * per_pixel, uint64_t{1} << 40));
}

FileFacts read_file_facts(const ScanEntry& entry, importer::CopySlots* reads) {
    FileFacts facts;
    const std::string ext = core::lower_extension_text(entry.name);
    facts.fingerprint = file_fingerprint(entry.path, entry.bytes);
    if (entry.video || entry.raw) {
        // Videos and RAW files are streamed through the hash: only a RAW file's preview is
        // decoded, and a video is never held whole in memory.
        const auto digest = [&] {
            importer::CopySlots::Held slot(reads);
            return library::hash_file(entry.path);
        }();
        if (!digest) return facts;
        facts.hash = library::hash_hex(*digest);
        if (entry.raw) {
            // The RAW's preview decoded for its fingerprint also gives its closer look, turned as
            // its thumbnail is.
            facts.metadata = metadata::read_metadata(entry.path, entry.origin.empty() ? entry.path : entry.origin);
            umbra::Looks look;
            set_fingerprint(facts, phash::fingerprint_of_file(entry.path, ext, &look,
                                                              importer::thumbnail_orientation(facts.metadata)));
            if (!look.empty()) facts.glance = std::move(look);
            if (ext == "dng") facts.has_embedded_original = carries_embedded_original(entry.path);
            return facts;
        }
    } else {
        // A picture is read once: the bytes hashed as they come are the bytes decoded.
        auto read = [&] {
            importer::CopySlots::Held slot(reads);
            return library::read_file_hashed(entry.path, kWholeReadLimit, std::exchange(kept_read, {}));
        }();
        std::optional<decode::Decoded> picture;
        bool from_bytes = false;
        if (read) {
            facts.hash = library::hash_hex(read->digest);
            picture = decode_read_picture(read->bytes, entry.path, from_bytes);
        } else if (read.error().kind == library::IoError::Kind::InvalidData) {
            auto digest = [&] {
                importer::CopySlots::Held slot(reads);
                return library::hash_file(entry.path);
            }();
            if (!digest) return facts;
            facts.hash = library::hash_hex(*digest);
            picture = decode::decode_image(entry.path);
        } else {
            return facts;
        }
        if (!(picture && *picture))
            facts.cut_short = read ? decode::jpeg_ends_early(std::span<const uint8_t>(read->bytes))
                                   : decode::jpeg_ends_early(entry.path);
        // The look-alike hash of an 8-bit RGB picture is made of the very grey rows the meme
        // detector makes below, handed over as it makes them: the same hash, without a pass of
        // its own over the whole picture.
        std::optional<umbra::PhashOfRows> hash_rows;
        if (picture && *picture) {
            // One decode gives the look-alike fingerprint, the size and the meme detector's view.
            const umbra::Picture& p = **picture;
            const auto whole = umbra::picture_bytes(p.width, p.height, p.layout);
            if (p.layout == umbra::PixelLayout::Rgb8 && whole && p.data.size() == *whole)
                hash_rows.emplace(p.width, p.height);
            else
                set_fingerprint(facts, phash::lookalike_fingerprint(p));
            facts.width = p.width;
            facts.height = p.height;
        }
        facts.metadata = metadata::read_metadata(entry.path, entry.origin.empty() ? entry.path : entry.origin);
        if (picture && *picture) {
            // The detector looks at every picture Go will, so that Go finds its verdict with the
            // fingerprint and the size and need not decode the picture again. Only a picture
            // whose category the detector decides is judged here: one named as a screen capture
            // or with camera EXIF is categorised without it.
            const bool camera = facts.metadata.has_camera_exif;
            const meme_detector::Measures measures =
                hash_rows ? meme_detector::measure(**picture,
                                                   [&](uint32_t y, const uint8_t* row) { hash_rows->add(y, row); })
                          : meme_detector::measure(**picture);
            if (hash_rows)
                set_fingerprint(facts, phash::lookalike_fingerprint(hash_rows->finish(), (*picture)->width,
                                                                    (*picture)->height));
            const auto e = meme_detector::judge_measures(measures, (*picture)->width, (*picture)->height, camera,
                                                         entry.name, meme_detector::extension_of(entry.name),
                                                         std::nullopt);
            // A picture whose thumbnail is not made here is looked at from a reduction of its
            // own, made as the thumbnail's would be (no second decode).
            if (!(facts.hash && from_bytes)) {
                const auto profile = imaging::embedded_icc(entry.path);
                const auto colour = imaging::exif_picture_notes(entry.path).colour_space;
                umbra::Looks look = glance::of_picture(
                    **picture, importer::thumbnail_orientation(facts.metadata),
                    profile ? std::optional<std::span<const uint8_t>>(*profile) : std::nullopt,
                    colour ? std::optional<std::string_view>(*colour) : std::nullopt);
                if (!look.empty()) facts.glance = std::move(look);
            }
            const auto kind = core::file_kind(entry.name);
            if (!camera && (kind == core::FileKind::nonraw || kind == core::FileKind::likely_screenshot))
                facts.meme = MemeLook{e.score, e.kind, e.routable};
            // Kept only of a picture decoded from the very bytes hashed: what Go takes for those
            // bytes then comes from them alone, whatever became of the file meanwhile.
            if (facts.hash && from_bytes) {
                importer::SeenPicture seen{
                    .fingerprint = facts.phash ? std::optional<phash::Fingerprint>(
                                                     phash::Fingerprint{*facts.phash, *facts.phash_orientations})
                                               : std::nullopt,
                    .width = (*picture)->width,
                    .height = (*picture)->height,
                    .jpeg = imaging::format_from_content(std::span<const uint8_t>(read->bytes).first(
                                std::min<std::size_t>(read->bytes.size(), 16))) == imaging::Format::Jpeg,
                    .name = entry.name,
                    .has_camera_exif = camera,
                    .meme = {e.score, meme_detector::reasons_text(e), e.routable},
                    // The words, when they are to be read at import, from this decode too,
                    // and the verdict that weighs them as Go would: Go then takes both and
                    // need not decode the picture again.
                    .words = importer::read_text_if_wanted(**picture)};
                if (seen.words) {
                    std::optional<meme_detector::TextFacts> text;
                    if (const auto& w = *seen.words) text = meme_detector::TextFacts{w->text_density, w->word_count, w->line_count};
                    const auto weighed = meme_detector::judge_measures(measures, (*picture)->width, (*picture)->height,
                                                                       camera, entry.name,
                                                                       meme_detector::extension_of(entry.name), text);
                    seen.meme_with_words =
                        first_look::MemeVerdict{weighed.score, meme_detector::reasons_text(weighed), weighed.routable};
                }
                // The thumbnail from this whole decode of the bytes read is the one Go would make
                // from its own; its few thousand pixels cost little beside the decode. It takes
                // the pixels last.
                umbra::Looks look;
                auto jpeg = importer::whole_decode_thumbnail(std::move(**picture), std::span<const uint8_t>(read->bytes),
                                                             facts.metadata, &look);
                if (!look.empty()) facts.glance = std::move(look);
                if (jpeg) {
                    seen.thumbnail = std::make_shared<const std::vector<uint8_t>>(std::move(*jpeg));
                    seen.thumbnail_orientation = importer::thumbnail_orientation(facts.metadata);
                }
                importer::remember_seen_picture(*facts.hash, std::move(seen));
            }
        }
        // The pixels are done with: the next picture decoded on this thread fills them.
        if (picture && *picture) imaging::reuse_pixels(std::move((*picture)->data));
        // And the bytes: nothing made of them above holds them.
        if (read && keeping_reads && read->bytes.capacity() <= kMostKeptRead) kept_read = std::move(read->bytes);
        return facts;
    }
    facts.metadata = metadata::read_metadata(entry.path, entry.origin.empty() ? entry.path : entry.origin);
    return facts;
}

HarvestPlan plan_metadata_harvest(catalog::Connection& conn, int64_t held_photo_id, const metadata::FileMeta& meta,
                                  std::string_view name, std::string_view folder) {
    const std::string from_path = folder.empty() ? std::string(name) : fmt::format("{}/{}", folder, name);
    metadata::CarriedMeta carried = metadata::meta_sql_params(meta, name, from_path);
    std::vector<std::string> fields;
    // The merge runs for real so that its own rules say what it would fill, and is undone.
    if (conn.exec("SAVEPOINT dupmeta_probe")) {
        fields = importer::merge_metadata_into(conn, held_photo_id, name, from_path, carried);
        (void)conn.exec("ROLLBACK TO dupmeta_probe; RELEASE dupmeta_probe");
    }
    if (fields.empty()) return {};
    core::Json refused = core::Json::array();
    for (std::size_t i = 0; i < metadata::kCarriedColumns.size() && i < carried.values.size(); ++i) {
        const std::string column(metadata::kCarriedColumns[i]);
        if (is_null(carried.values[i])) continue;
        if (std::find(fields.begin(), fields.end(), column) == fields.end()) refused.push_back(column);
    }
    core::Json plan = core::Json::object();
    plan["steward_photo_id"] = held_photo_id;
    plan["fields"] = fields;
    plan["into"] = core::Json::array({"catalog", "file", "sidecar", "working_copy"});
    plan["refused"] = std::move(refused);
    return {true, plan.dump()};
}

std::pair<std::string, std::optional<std::string>> decline_action(catalog::Connection& conn, int64_t held_photo_id,
                                                                  const metadata::FileMeta& meta,
                                                                  std::string_view name, std::string_view folder) {
    auto plan = plan_metadata_harvest(conn, held_photo_id, meta, name, folder);
    if (plan.carries) return {"decline_harvest", std::move(plan.json)};
    return {"decline_skip", std::nullopt};
}

PlanRow make_plan_row(const ScanEntry& entry, const FileFacts& facts, std::string action, std::string_view sentence,
                      std::optional<int64_t> steward_photo_id, std::optional<std::string> meta_plan) {
    PlanRow row;
    row.steward_photo_id = steward_photo_id;
    row.rel_dir = entry.folder;
    row.name = entry.name;
    row.hash = facts.hash.value_or("");
    row.refusal = std::string(sentence);
    row.fingerprint = facts.fingerprint;
    row.meta_plan_json = std::move(meta_plan);
    row.action = std::move(action);
    row.ordinal = entry.ordinal;
    row.bytes = entry.bytes;
    row.has_embedded_original = facts.has_embedded_original;
    return row;
}

namespace {

// Whether a library photo's row names the file at `place` (as a conversion records it).
bool library_photo_at(catalog::Connection& conn, const fs::path& library_root, const std::string& place) {
    auto st = conn.prepare("SELECT 1 FROM photos WHERE rel_path=?1 LIMIT 1");
    if (!st) return false;
    st->bind(1, library::rel_path_under(library_root, fs::path(place)));
    auto row = st->step();
    return row && *row;
}

}  // namespace

PlanRow decide_file(catalog::Connection& conn, const fs::path& library_root, const file_guard::Roots& roots,
                    lookalike_index::LockedIndex& index, uint8_t threshold, const FileFacts& facts,
                    const ScanEntry& entry) {
    const auto row = [&](std::string action, std::string_view sentence, std::optional<int64_t> steward = std::nullopt,
                         std::optional<std::string> plan = std::nullopt) {
        return make_plan_row(entry, facts, std::move(action), sentence, steward, std::move(plan));
    };
    if (!facts.hash) return row("hold_review", kSentenceUnreadable);

    const auto holder = importer::photos_with_hash(conn, roots, *facts.hash);
    if (const auto* present = std::get_if<importer::PresentCopy>(&holder)) {
        // The copy this file is declined against is another file, proven by its content: a
        // photo's own file reached by a second name (a hard link, a second mount, a folder the
        // library files into set outside it) is no copy of itself, and would go to the Trash
        // as one.
        std::optional<int64_t> own;
        auto live = kept_copy::prove_live_copy(conn, roots, *facts.hash, entry.path, &own);
        if (!live && own) return row("decline_skip", kSentenceOwnFile);
        const int64_t kept = live ? live->photo_id : present->id;
        auto [action, plan] = decline_action(conn, kept, facts.metadata, entry.name, entry.folder);
        return row(std::move(action), kSentenceSameBytes, kept, std::move(plan));
    }
    if (const auto* gone = std::get_if<importer::NoPresentCopy>(&holder); gone && gone->rows)
        return row("import_new", kSentenceLastCopy);

    // The JPEG Orrerium converted from a TIFF the library holds is not a lesser copy of that TIFF,
    // nor of another photo that looks the same (the look-alike walk passes the TIFF over as this
    // file's partner of the same name, and meets the others first), but the file meant to take
    // the TIFF's place: it comes in, so that the TIFF can go to the Trash afterwards.
    for (const auto& tiff : tiffconvert::converted_from(*facts.hash))
        if (library_photo_at(conn, library_root, tiff)) return row("import_new", "");

    // The look-alike test shares the per-file import's candidate walk: the first candidate
    // that is not this file's own RAW/JPEG partner, the 33rd and later taken untested. A few
    // more behind it are looked at closer when the first is not the same photograph.
    importer::StagedFile probe;
    probe.phash = facts.phash;
    probe.phash_orientations = facts.phash_orientations;
    probe.meta = facts.metadata;
    probe.name = entry.name;
    const auto candidates =
        importer::lookalike_candidate_list(conn, index, threshold, probe, entry.raw, kCandidatesLookedAt);
    if (candidates.empty()) return row("import_new", facts.cut_short ? kSentenceCutShort : "");
    const auto& first = candidates.front();
    if (facts.phash && low_information(conn, *facts.phash)) return row("import_new", kSentenceLowInformation);
    // A candidate that was tested is no partner; asking again only tells about an untested one.
    if (importer::is_pair_partner(conn, first.id, entry.name, facts.metadata, entry.raw))
        return row("hold_review", kSentenceOwnCounterpart, first.id);

    // The hash only finds candidates: two frames of a burst, or a copy brightened by a few
    // percent, can share it exactly. A file is the same photograph as a held one only when the
    // closer look of the two pictures agrees (this file's from the decode its facts came from,
    // the held photo's from its thumbnail). A changed copy (its tones, its turn, a crop) and a
    // pair that cannot be looked at closer are held for a person; a different photograph that
    // only hashes alike comes in as the new photo it is.
    std::optional<int64_t> same_as, changed_of, unseen;
    for (const auto& c : candidates) {
        const auto held_look = glance::of_photo_thumbnail(conn, roots, c.id);
        if (!held_look || !facts.glance) {
            if (!unseen) unseen = c.id;
            continue;
        }
        const auto look = umbra::compare_looks(*held_look, *facts.glance);
        if (look.likeness == umbra::Likeness::Same) {
            same_as = c.id;
            break;
        }
        if (look.likeness == umbra::Likeness::Changed && !changed_of) changed_of = c.id;
    }
    if (!same_as) {
        if (changed_of) return row("hold_review", kSentenceUndecided, *changed_of);
        if (unseen) return row("hold_review", kSentenceUndecided, *unseen);
        return row("import_new", facts.cut_short ? kSentenceCutShort : "");
    }
    const int64_t candidate_id = *same_as;

    const auto held = read_held_copy(conn, candidate_id);
    if (!held) return row("hold_review", kSentenceUndecided, candidate_id);
    std::error_code ec;
    const bool held_present =
        held->rel_path.empty() ? held->raw_linked : fs::exists(library_root / held->rel_path, ec);

    std::array<conflicts::CopyCandidate, 2> copies{};
    auto& mine = copies[0];
    mine.format = core::lower_extension_text(entry.name);
    mine.bytes = entry.bytes;
    if (facts.width) mine.width = *facts.width;
    if (facts.height) mine.height = *facts.height;
    mine.index = 0;
    mine.file_exists = true;
    mine.picture.found = entry.path;
    mine.picture.hash = *facts.hash;
    conflicts::assess_copy(conn, roots, mine);
    auto& theirs = copies[1];
    theirs.photo_id = candidate_id;
    theirs.format = core::lower_extension_text(held->original_name);
    theirs.bytes = held->size;
    theirs.taken_at = held->taken_at;
    theirs.width = held->width;
    theirs.height = held->height;
    theirs.raw_linked = held->raw_linked;
    theirs.index = 1;
    theirs.file_exists = held_present;
    theirs.picture.photo = candidate_id;
    if (held_present && !held->rel_path.empty()) conflicts::assess_copy(conn, roots, theirs);

    const auto pick = conflicts::pick_member_to_keep("smart", copies, false);
    if (pick.kind != conflicts::KeepPick::Kind::Chosen) return row("hold_review", kSentenceUndecided, candidate_id);
    // The keep rule weighs bytes before the encoder's quality, so an edit, an upscale or a
    // re-encode of its turned pixels outranks the camera's file it was made from. A file is
    // declined, or replaces the held copy, only when it is plainly the lesser or the better
    // of the two, stored the same way up; anything else waits for a person.
    const bool turned_alike = facts.metadata.orientation.value_or(1) == held->orientation.value_or(1);
    // Of copies whose sizes differ, only their pixels tell a reduction from an enlargement:
    // both are decoded again for it, the held photo's file proven by its row.
    const umbra::SizeDetail sizes = turned_alike && conflicts::sizes_differ(mine, theirs)
                                        ? conflicts::detail_look(conn, roots)(mine, theirs)
                                        : umbra::SizeDetail::Unclear;
    const auto plainly =
        turned_alike ? conflicts::plain_copy_order(mine, theirs, sizes) : conflicts::PlainOrder::Unclear;
    if (pick.chosen == 1) {
        if (plainly != conflicts::PlainOrder::Lesser) return row("hold_review", kSentenceUndecided, candidate_id);
        auto [action, plan] = decline_action(conn, candidate_id, facts.metadata, entry.name, entry.folder);
        return row(std::move(action), kSentenceLowerQuality, candidate_id, std::move(plan));
    }
    if (held_is_raw(held->original_name, held->raw_linked) || plainly != conflicts::PlainOrder::Better)
        return row("hold_review", kSentenceUndecided, candidate_id);
    auto plan = plan_metadata_harvest(conn, candidate_id, facts.metadata, entry.name, entry.folder);
    return row("import_replace", kSentenceHigherQuality, candidate_id,
               plan.carries ? std::optional<std::string>(std::move(plan.json)) : std::nullopt);
}

}  // namespace importplan
