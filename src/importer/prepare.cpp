#include "importer/prepare.h"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>

#include "core/filekinds.h"
#include "core/text.h"
#include "imaging/phash.h"
#include "imaging/decode.h"
#include "imaging/meme_detector.h"
#include "imaging/thumbs.h"
#include "library/file_acts.h"
#include "library/folders.h"
#include "imaging/pictures.h"
#include "importer/seen_pictures.h"
#include "queue/stages.h"
#include "library/transfer.h"
#include "umbra/colormanage.h"
#include "core/paths.h"

namespace importer {

namespace fs = std::filesystem;

namespace {

// The thumbnail of a decoded picture into a new draft beside its name: it takes that name
// only with the row that records it (library::place_thumbnail). None when it could not be
// written (no folder is ever made again for a library that is gone).
std::shared_ptr<imaging::ThumbnailDraft> draft_of(umbra::Picture picture, std::optional<uint32_t> orientation,
                                                  const std::optional<std::vector<uint8_t>>& profile,
                                                  const std::optional<std::string>& colour_space,
                                                  const fs::path& thumbs_folder, std::string_view hash) {
    queue::StageTimer thumbs(queue::Stage::MakingThumbnails);
    auto draft = std::make_shared<imaging::ThumbnailDraft>(imaging::thumbnail_draft_path(thumbs_folder, hash));
    std::optional<own_file::Identity> made;
    if (!imaging::write_upright_thumbnail(std::move(picture), orientation, profile, colour_space, draft->path(), &made))
        return nullptr;
    if (made) draft->made(*made);
    return draft;
}

// Whether a thumbnail is made ahead: not when something already stands at its name (most often
// the thumbnail of the same content, which its row records and the photo then shares). What
// stands there is never taken for it unproven: the row's writer looks, and makes one from the
// placed file when it is not that.
bool thumbnail_wanted(const fs::path& thumbs_folder, std::string_view hash) {
    return !core::exists_no_follow(library::bucketed_path(thumbs_folder, hash));
}

// The RAW's thumbnail from the first of its previews (in the order they are tried) that decodes.
std::shared_ptr<imaging::ThumbnailDraft> raw_draft(const std::vector<imaging::EmbeddedPreview>& previews, std::size_t i,
                                                   umbra::Picture picture, const fs::path& file,
                                                   const metadata::FileMeta& meta, const fs::path& thumbs_folder,
                                                   std::string_view hash) {
    return draft_of(std::move(picture), thumbnail_orientation(meta),
                    umbra::colormanage::read_jpeg_icc_bytes(previews[i].bytes), imaging::exif_color_space_text(file),
                    thumbs_folder, hash);
}

// An ordinary picture's thumbnail from its whole decode.
std::shared_ptr<imaging::ThumbnailDraft> picture_draft(umbra::Picture picture, const fs::path& file,
                                                       const metadata::FileMeta& meta, const fs::path& thumbs_folder,
                                                       std::string_view hash) {
    queue::StageTimer thumbs(queue::Stage::MakingThumbnails);
    const auto jpeg = whole_decode_thumbnail(std::move(picture), file, meta);
    return jpeg ? imaging::thumbnail_draft_of_jpeg(*jpeg, thumbs_folder, hash) : nullptr;
}

// The thumbnail the plan scan made from its own whole decode of the same bytes, when it was
// turned as this copy's metadata turns it.
const std::vector<uint8_t>* kept_thumbnail(const std::optional<SeenPicture>& seen, const metadata::FileMeta& meta) {
    if (!seen || !seen->thumbnail || seen->thumbnail_orientation != thumbnail_orientation(meta)) return nullptr;
    return seen->thumbnail.get();
}

std::shared_ptr<imaging::ThumbnailDraft> kept_draft(const std::vector<uint8_t>& jpeg, const fs::path& thumbs_folder,
                                                    std::string_view hash) {
    queue::StageTimer thumbs(queue::Stage::MakingThumbnails);
    return imaging::thumbnail_draft_of_jpeg(jpeg, thumbs_folder, hash);
}

void set_fingerprint(StagedFile& out, const std::optional<phash::Fingerprint>& fingerprint) {
    out.phash.reset();
    out.phash_orientations.reset();
    if (!fingerprint) return;
    out.phash = fingerprint->hash;
    out.phash_orientations = fingerprint->orientations;
}

// The RAW steps: the best decodable preview gives the fingerprint, size and thumbnail.
void raw_steps(const GoRun& run, const fs::path& file, StagedFile& out) {
    auto previews = imaging::embedded_previews(file);
    {
        queue::StageTimer fingerprint(queue::Stage::Fingerprinting);
        for (std::size_t i : imaging::preview_order(previews)) {
            auto picture = imaging::decode_image_bytes(previews[i].bytes);
            if (!picture) continue;
            set_fingerprint(out, phash::lookalike_fingerprint(*picture));
            out.width = picture->width;
            out.height = picture->height;
            // A failed write is not an error: the rescue below tries once more.
            if (thumbnail_wanted(run.thumbs_folder, out.hash))
                out.thumbnail =
                    raw_draft(previews, i, std::move(*picture), file, out.meta, run.thumbs_folder, out.hash);
            break;
        }
    }
    ensure_thumbnail(file, run.thumbs_folder, out);
    if (!previews.empty()) imaging::remember_previews(out.hash, std::move(previews));
}

// What the meme detector says of the decoded picture. The staged copy has a name of the
// program's own, so the photo's name gives the extension; the EXIF was read already.
MemeVerdict meme_verdict(const umbra::Picture& picture, const StagedFile& out) {
    std::optional<meme_detector::TextFacts> text;
    if (out.text) text = meme_detector::TextFacts{out.text->text_density, out.text->word_count, out.text->line_count};
    const auto e = meme_detector::judge_measures(meme_detector::measure(picture), picture.width, picture.height,
                                                 out.meta.has_camera_exif, out.name,
                                                 meme_detector::extension_of(out.name), text);
    return MemeVerdict{e.score, meme_detector::reasons_text(e), e.routable};
}

// The picture steps: one decode serves the fingerprint, size, text and thumbnail. When the
// plan scan of this session saw the same bytes under the same name, its fingerprint serves;
// and when the words are not to be read now, or the scan read them from its own decode (with
// the verdict that weighs them), its size and meme verdict too. The thumbnail is the one it
// made, or, once that was let go, one from a reduced decode of a JPEG or a whole decode of
// another picture made for the thumbnail alone: the words are never read twice.
void picture_steps(const GoRun& run, const fs::path& file, StagedFile& out) {
    auto seen = seen_picture(out.hash, out.name, out.meta.has_camera_exif);
    const std::vector<uint8_t>* kept = kept_thumbnail(seen, out.meta);
    const bool words_wanted = text_at_import_wanted();
    const bool words_seen = seen && seen->words && seen->meme_with_words;
    if (seen && (!words_wanted || words_seen)) {
        out.width = seen->width;
        out.height = seen->height;
        set_fingerprint(out, seen->fingerprint);
        if (words_wanted) {
            out.text = std::move(*seen->words);
            out.meme = std::move(*seen->meme_with_words);
        } else {
            out.meme = std::move(seen->meme);
        }
        if (thumbnail_wanted(run.thumbs_folder, out.hash)) {
            if (kept) {
                out.thumbnail = kept_draft(*kept, run.thumbs_folder, out.hash);
            } else if (seen->jpeg) {
                queue::StageTimer thumbs(queue::Stage::MakingThumbnails);
                out.thumbnail = imaging::make_thumbnail_draft(file, run.thumbs_folder, out.hash);
            } else if (auto picture = decode::decode_image(file)) {
                out.thumbnail = picture_draft(std::move(*picture), file, out.meta, run.thumbs_folder, out.hash);
            }
        }
        ensure_thumbnail(file, run.thumbs_folder, out);
        return;
    }
    {
        queue::StageTimer fingerprint(queue::Stage::Fingerprinting);
        auto picture = decode::decode_image(file);
        if (picture) {
            out.width = picture->width;
            out.height = picture->height;
            set_fingerprint(out, seen ? seen->fingerprint : phash::lookalike_fingerprint(*picture));
            out.text = read_text_at_import(*picture);
            out.meme = meme_verdict(*picture, out);
            if (thumbnail_wanted(run.thumbs_folder, out.hash))
                out.thumbnail = kept ? kept_draft(*kept, run.thumbs_folder, out.hash)
                                     : picture_draft(std::move(*picture), file, out.meta, run.thumbs_folder, out.hash);
        }
    }
    ensure_thumbnail(file, run.thumbs_folder, out);
}

// The common finish: the proof against the plan's fingerprint.
PrepareOutcome finish(StagedFile file, const std::optional<std::string>& recorded_hash) {
    if (recorded_hash && !recorded_hash->empty() && *recorded_hash != file.hash) {
        if (!file.at_source) (void)file_acts::remove_holding(file.path, file.hash);
        return PrepareOutcome::refused(kFingerprintRefusal);
    }
    return PrepareOutcome::prepared(std::move(file));
}

std::string name_of(const fs::path& p) {
    const std::string n = p.filename().string();
    return n.empty() ? std::string("unnamed") : n;
}

// Where the run's staging copies are made.
const fs::path& copies_folder_of(const GoRun& run) {
    return run.copies_folder.empty() ? run.staging_folder : run.copies_folder;
}

// A copy made so far and not finished: thrown away when what made it fails, only while it holds
// the bytes copied (a copy cut short is removed by the copy itself; one that no longer holds
// what was copied stays for the run's own clean-up of its staging folder).
struct TempGuard {
    fs::path path;
    std::string hash;
    ~TempGuard() {
        if (!path.empty() && !hash.empty()) (void)file_acts::remove_holding(path, hash);
    }
};

CopyOutcome archive_road(const GoRun& run, std::string_view source, std::string_view name, const fs::path& staged) {
    const std::string ext = core::lower_after_last_dot(name);
    std::optional<uint64_t> size;
    std::error_code ec;
    if (const auto n = fs::file_size(staged, ec); !ec) size = n;
    auto reader = library::FileReader::open(staged);
    if (!reader)
        return PrepareOutcome::failed(
            fmt::format("Orrerium could not re-open the copy it took of this entry: {}", reader.error().message));
    const fs::path temp = staging_temp_path(copies_folder_of(run));
    TempGuard guard;
    library::IoResult<library::Copied> copied;
    {
        CopySlots::Held slot(run.copy_slots.get());
        if (run.before_copy) run.before_copy(staged);
        guard.path = temp;
        queue::StageTimer copying(queue::Stage::CopyingHashing);
        copied = library::copy_stream(*reader, temp, size);
    }
    if (!copied) {
        if (copied.error().kind == library::IoError::Kind::AlreadyExists) guard.path.clear();
        return PrepareOutcome::failed(fmt::format("archive read failed: {}", copied.error().message));
    }
    guard.hash = library::hash_hex(copied->digest);
    if (copied->bytes == 0) return PrepareOutcome::failed("empty file");
    CopiedFile out;
    out.file.hash = library::hash_hex(copied->digest);
    out.file.bytes = copied->bytes;
    out.file.name = std::string(name);
    out.file.source = std::string(source);
    out.file.path = temp;
    out.metadata_source = fs::path(std::string(source));
    out.raw = decode::is_raw_extension(false, ext);
    if (!out.raw) out.file.is_video = core::is_video_extension(ext);
    guard.path.clear();
    return out;
}

CopyOutcome folder_raw_road(const GoRun& run, const fs::path& file) {
    CopiedFile out;
    out.file.name = name_of(file);
    out.file.source = file.string();
    library::IoResult<library::Digest> digest;
    {
        CopySlots::Held slot(run.copy_slots.get());
        if (run.before_copy) run.before_copy(file);
        queue::StageTimer hashing(queue::Stage::CopyingHashing);
        digest = library::hash_file(file);
    }
    if (!digest) return PrepareOutcome::failed(fmt::format("could not read RAW file: {}", digest.error().message));
    std::error_code ec;
    const auto len = fs::file_size(file, ec);
    if (ec || len == 0) return PrepareOutcome::failed("empty file");
    out.file.hash = library::hash_hex(*digest);
    out.file.bytes = len;
    out.file.path = file;
    out.file.at_source = true;
    out.metadata_source = file;
    out.raw = true;
    return out;
}

CopyOutcome folder_road(const GoRun& run, const fs::path& file) {
    CopiedFile out;
    out.file.name = name_of(file);
    out.file.source = file.string();
    const fs::path temp = staging_temp_path(copies_folder_of(run));
    TempGuard guard;
    // The copy and its re-read hold one of the run's copy slots between them.
    std::optional<CopySlots::Held> slot(std::in_place, run.copy_slots.get());
    if (run.before_copy) run.before_copy(file);
    library::IoResult<library::Copied> copied;
    {
        guard.path = temp;
        queue::StageTimer copying(queue::Stage::CopyingHashing);
        copied = library::copy_file(file, temp);
    }
    if (!copied) {
        if (copied.error().kind == library::IoError::Kind::AlreadyExists) guard.path.clear();
        return PrepareOutcome::failed(fmt::format("copy failed: {}", copied.error().message));
    }
    guard.hash = library::hash_hex(copied->digest);
    if (copied->bytes == 0) return PrepareOutcome::failed("empty file");
    if (run.verify_copies) {
        library::IoResult<library::Digest> again;
        {
            queue::StageTimer verifying(queue::Stage::Verifying);
            again = library::hash_file(temp);
        }
        if (!again) return PrepareOutcome::failed(fmt::format("verification read failed: {}", again.error().message));
        if (*again != copied->digest) return PrepareOutcome::failed(kVerifyMismatch);
    }
    slot.reset();
    out.file.hash = library::hash_hex(copied->digest);
    out.file.bytes = copied->bytes;
    out.file.is_video = core::is_video_extension(core::lower_extension(file));
    out.file.path = temp;
    out.metadata_source = file;
    guard.path.clear();
    return out;
}

}  // namespace

Result<RowSource> resolve_row_source(const GoRun& run, int64_t row_id, std::string_view name,
                                     const std::optional<fs::path>& source_path) {
    if (run.archive_source) {
        const auto it = run.staged_entries.find(row_id);
        if (it == run.staged_entries.end()) return fail(kEntryGoneRefusal);
        if (it->second.refusal) return fail(*it->second.refusal);
        return RowSource{it->second.source, it->second.name, it->second.staged_path};
    }
    if (!source_path) return fail(kNoMeaningRefusal);
    // A name that is not UTF-8 cannot travel in the catalog: refused for this file, never skipped.
    if (auto refusal = library::utf8_name_refusal(*source_path)) return fail(std::move(*refusal));
    return RowSource{source_path->string(), std::string(name), *source_path};
}

fs::path staging_temp_path(const fs::path& folder) {
    return folder / fmt::format("qz_{}_{}.tmp", ::getpid(), imaging::next_temp_number());
}

CopyOutcome copy_staged_file(const GoRun& run, std::string_view source, std::string_view name,
                             const std::optional<fs::path>& file) {
    if (!file) return PrepareOutcome::refused(kNoMeaningRefusal);
    if (run.archive_source) return archive_road(run, source, name, *file);
    if (auto refusal = library::utf8_name_refusal(*file)) return PrepareOutcome::refused(std::move(*refusal));
    if (decode::is_raw_extension(false, core::lower_extension(*file))) return folder_raw_road(run, *file);
    return folder_road(run, *file);
}

PrepareOutcome finish_staged_file(const GoRun& run, CopiedFile copied, const std::optional<std::string>& recorded_hash) {
    // A step that throws leaves no copy behind.
    TempGuard guard;
    if (!copied.file.at_source) {
        guard.path = copied.file.path;
        guard.hash = copied.file.hash;
    }
    StagedFile& out = copied.file;
    out.meta = metadata::read_metadata(out.path, copied.metadata_source);
    if (copied.raw)
        raw_steps(run, out.path, out);
    else if (!out.is_video)
        picture_steps(run, out.path, out);
    guard.path.clear();
    return finish(std::move(out), recorded_hash);
}

PrepareOutcome prepare_staged_file(const GoRun& run, const std::optional<std::string>& recorded_hash,
                                   std::string_view source, std::string_view name, const std::optional<fs::path>& file) {
    auto copied = copy_staged_file(run, source, name, file);
    if (auto* done = std::get_if<PrepareOutcome>(&copied)) return std::move(*done);
    return finish_staged_file(run, std::get<CopiedFile>(std::move(copied)), recorded_hash);
}

PrepareOutcome prepare_row(const GoRun& run, const PrepareRow& row) {
    auto where = resolve_row_source(run, row.id, row.name, row.source_path);
    if (!where) return PrepareOutcome::not_prepared();
    return prepare_staged_file(run, row.recorded_hash, where->source, where->name, where->staged_path);
}

bool prepare_should_stop(const GoRun& run) {
    return (run.stop && run.stop->load()) || (run.pause && run.pause->load());
}

void prepare_worker(const GoRun& run, PreparePool& pool) {
    for (;;) {
        if (prepare_should_stop(run)) return;
        const std::size_t i = pool.next.fetch_add(1);
        if (i >= pool.rows.size()) return;
        auto outcome = prepare_row(run, pool.rows[i]);
        std::lock_guard lock(pool.results_mutex);
        pool.results.emplace_back(i, std::move(outcome));
    }
}

void ensure_thumbnail(const fs::path& file, const fs::path& thumbs_folder, StagedFile& out) {
    if (out.thumbnail || !thumbnail_wanted(thumbs_folder, out.hash)) return;
    queue::StageTimer thumbs(queue::Stage::MakingThumbnails);
    out.thumbnail = thumbs::rescue_thumbnail_draft(file, thumbs_folder, out.hash);
}

std::shared_ptr<imaging::ThumbnailDraft> import_thumbnail_draft(const fs::path& file, const fs::path& thumbs_folder,
                                                                std::string_view hash, std::string_view original_name,
                                                                const metadata::FileMeta& meta) {
    StagedFile out;
    out.hash = std::string(hash);
    out.meta = meta;
    if (decode::is_raw_extension(false, core::lower_after_last_dot(original_name))) {
        const auto previews = imaging::embedded_previews(file);
        for (std::size_t i : imaging::preview_order(previews)) {
            auto picture = imaging::decode_image_bytes(previews[i].bytes);
            if (!picture) continue;
            out.thumbnail = raw_draft(previews, i, std::move(*picture), file, meta, thumbs_folder, hash);
            break;
        }
    } else if (auto picture = decode::decode_image(file)) {
        out.thumbnail = picture_draft(std::move(*picture), file, meta, thumbs_folder, hash);
    }
    if (!out.thumbnail) {
        queue::StageTimer thumbs(queue::Stage::MakingThumbnails);
        out.thumbnail = thumbs::rescue_thumbnail_draft(file, thumbs_folder, hash);
    }
    return std::move(out.thumbnail);
}

}  // namespace importer
