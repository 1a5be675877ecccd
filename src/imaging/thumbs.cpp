#include "imaging/thumbs.h"

#include <sys/stat.h>

#include <condition_variable>
#include <expected>
#include <functional>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <vector>

#include "catalog/sqlite.h"
#include "core/filekinds.h"
#include "imaging/decode.h"
#include "imaging/imaging.h"
#include "imaging/meme_detector.h"
#include "imaging/resample.h"
#include "core/utf8.h"
#include "library/file_acts.h"
#include "library/folders.h"
#include "library/move_intent.h"
#include "library/own_file.h"
#include "library/proven_read.h"
#include "library/row_write.h"
#include "library/thumbnails.h"
#include "settings/folders.h"
#include "imaging/pictures.h"
#include "imaging/phash.h"
#include "platform/digest.h"

namespace thumbs {

namespace {

bool exists_at_all(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// The rebuild's own folder that holds `p`, held from the `.orrerium` folder above it without
// following a link: what the rebuild removes there is only ever its own scratch.
std::optional<file_acts::RecordFolder> scratch_folder_of(const fs::path& folder) {
    auto held = file_acts::own_record_folder_holding(folder, /*make=*/false);
    if (!held) return std::nullopt;
    return std::move(*held);
}

// A complete new thumbnail the rebuild made under .rebuild: made new under a name of this
// process's own (never over anything there) and removed only while its name still leads to the
// very file made, its whole identity as taken right after it was written. A file another
// rebuild or anyone else left at the thumbnail's name below .rebuild is never touched.
class Scratch {
  public:
    Scratch() = default;
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch() { drop(); }
    const fs::path& path() const { return draft_->path(); }
    // Made from `source`; false when none could be made (nothing of it is left then).
    bool make(const fs::path& source, const fs::path& folder, std::string_view key) {
        drop();
        auto draft = make_or_rescue_thumbnail_draft(source, folder, key);
        if (!draft) return false;
        draft_ = std::move(draft);
        // Taken from here on by what it is, never by its name.
        draft_->taken();
        made_ = draft_->identity();
        if (!made_ || !made_->whole) {
            drop();
            return false;
        }
        return true;
    }
    void drop() {
        if (draft_ && made_) (void)file_acts::remove_unchanged(draft_->path(), *made_);
        draft_.reset();
        made_.reset();
    }

  private:
    std::shared_ptr<imaging::ThumbnailDraft> draft_;
    std::optional<own_file::Identity> made_;
};

uint64_t size_or_zero(const fs::path& p) {
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

std::function<void(std::string_view)>& step_hook() {
    static std::function<void(std::string_view)> h;
    return h;
}

}  // namespace

void set_rebuild_step_hook(std::function<void(std::string_view)> hook) { step_hook() = std::move(hook); }
void rebuild_step(std::string_view name) {
    if (step_hook()) step_hook()(name);
}

void remove_rebuild_folder(const fs::path& thumb_folder) {
    auto folder = scratch_folder_of(thumb_folder);
    if (!folder) return;
    const auto st = folder->look(".rebuild");
    if (!st || !S_ISDIR(st->st_mode)) return;
    (void)folder->remove_tree(".rebuild");
}

void clear_interrupted_rebuilds(const fs::path& library_root, const settings::Settings& s) {
    std::vector<fs::path> folders{library::picture_filing_root(library_root, s, "").thumbs};
    if (auto vault_thumbs = settings::raw_vault_thumbs_dir(s)) folders.push_back(*vault_thumbs);
    for (const auto& folder : folders) {
        // Only the rebuild's own folder is looked at, never followed through a link.
        remove_rebuild_folder(folder);
    }
}

// ---- making ---------------------------------------------------------------------------------

namespace {

// The rescue into a new file at `thumb`, its PNG under `folder`/.rebuild/rescued; `made`, when
// given, receives the file written.
bool rescue_into(const fs::path& source, const fs::path& folder, std::string_view key, const fs::path& thumb,
                 std::optional<own_file::Identity>* made = nullptr) {
    if (exists_at_all(thumb)) return false;  // another writer's file is never taken for it
    auto picture = decode::decode_by_content(source);
    if (!picture) return false;
    if (const auto o = imaging::exif_orientation(source); o && *o >= 2 && *o <= 8)
        *picture = umbra::apply_exif_orientation(std::move(*picture), *o);

    const fs::path rescued = folder / ".rebuild" / "rescued";
    // Only the thumbnail folder is known here, not which library or vault it belongs to: the
    // folder maker opens the `.orrerium` on the way from the folder that holds it, never
    // through a link, and never makes it again.
    if (!library::make_folder_in_library({}, rescued)) return false;
    const auto png = imaging::png_bytes(*picture);
    const auto token = own_file::new_token();
    if (!png || !token) return false;
    // The same name rule as the thumbnail itself, so a key can never reach outside the folder;
    // the token makes it this rescue's own: another rescue of the same key at the same time
    // (two photos of one content) never has its scratch taken or removed.
    fs::path temp = library::bucketed_path(rescued, key).filename();
    temp.replace_extension("." + *token + ".png");
    temp = rescued / temp;
    const std::string_view bytes(reinterpret_cast<const char*>(png->data()), png->size());
    auto written = own_file::write_owned(temp, *token, bytes, [](const own_file::Identity&) { return Status{}; });
    if (!written) return false;
    // The PNG carries no EXIF and no profile: no second turn, no colour conversion.
    const bool wrote = decode::decode_with_exif(temp, thumb, made);
    // Removed only while it is still the very file written, holding those bytes.
    const own_file::Recorded own{temp, *token, *written,
                                 platform::blake3_hex(std::span(png->data(), png->size()))};
    (void)own_file::remove_own(own, own_file::inspect(own));
    return wrote;
}

}  // namespace

bool rescue_thumbnail(const fs::path& source, const fs::path& folder, std::string_view key) {
    return rescue_into(source, folder, key, library::bucketed_path(folder, key));
}

bool make_or_rescue_thumbnail(const fs::path& source, const fs::path& folder, std::string_view key) {
    if (imaging::make_thumbnail(source, folder, key)) return true;
    if (core::is_video_extension(core::lower_extension(source))) return false;
    return rescue_thumbnail(source, folder, key);
}

std::shared_ptr<imaging::ThumbnailDraft> rescue_thumbnail_draft(const fs::path& source, const fs::path& folder,
                                                                std::string_view key) {
    if (core::is_video_extension(core::lower_extension(source))) return nullptr;
    auto draft = std::make_shared<imaging::ThumbnailDraft>(imaging::thumbnail_draft_path(folder, key));
    std::optional<own_file::Identity> made;
    if (!rescue_into(source, folder, key, draft->path(), &made)) return nullptr;
    if (made) draft->made(*made);
    return draft;
}

std::shared_ptr<imaging::ThumbnailDraft> make_or_rescue_thumbnail_draft(const fs::path& source, const fs::path& folder,
                                                                        std::string_view key) {
    if (auto made = imaging::make_thumbnail_draft(source, folder, key)) return made;
    return rescue_thumbnail_draft(source, folder, key);
}

bool make_held_thumbnail(catalog::Connection& conn, const file_guard::Roots& roots, const fs::path& thumbs_folder,
                         std::string_view held_rel, uint64_t size, std::string_view hash) {
    if (held_rel.empty() || hash.empty()) return false;
    // Something at the content's name already stands for it (a photo's, or the hold's own).
    const fs::path named = library::bucketed_path(thumbs_folder, hash);
    struct stat st{};
    if (::lstat(named.c_str(), &st) == 0) return false;
    // The picture is made only from the file the hold's row proves, and placed only while the
    // name still leads to it: a picture of other bytes would stand for the held file.
    auto proven = file_guard::prove_file(roots, held_rel, size, hash, file_guard::Act::Render);
    if (!proven) return false;
    auto draft = make_or_rescue_thumbnail_draft(proven->path(), thumbs_folder, hash);
    if (!draft) return false;
    if (!proven->still_the_same()) return false;  // the draft removes itself
    auto placed = library::place_thumbnail(conn, roots, roots.library, thumbs_folder, hash, draft->path(),
                                           draft->identity(), library::OwnName::Refused);
    draft->taken();
    if (!placed) return false;
    // No row names a held file's thumbnail: its record ends once it stands at its name.
    return static_cast<bool>(library::end_thumbnail_record(conn, *placed));
}

// ---- ghosts ---------------------------------------------------------------------------------

std::optional<double> measure_ghost(const fs::path& thumbnail) {
    if (!core::is_plain_file(thumbnail)) return std::nullopt;
    auto picture = decode::decode_image(thumbnail);
    if (!picture) return std::nullopt;
    const umbra::Picture rgb = umbra::to_rgb8(*picture);
    if (rgb.width == 0 || rgb.height == 0) return std::nullopt;
    const uint32_t step_y = std::max<uint32_t>(1, rgb.height / 24), step_x = std::max<uint32_t>(1, rgb.width / 24);
    double sum = 0;
    uint64_t samples = 0;
    for (uint32_t y = 0; y < rgb.height; y += step_y)
        for (uint32_t x = 0; x < rgb.width; x += step_x) {
            const uint8_t* px = rgb.data.data() + (std::size_t{y} * rgb.width + x) * 3;
            sum += std::max({px[0], px[1], px[2]}) - std::min({px[0], px[1], px[2]});
            ++samples;
        }
    if (samples == 0) return std::nullopt;
    return sum / static_cast<double>(samples);
}

bool is_ghost(const std::optional<double>& spread) { return spread && *spread <= 2.0; }

// ---- one photo ------------------------------------------------------------------------------

std::string_view mode_word(RegenMode mode) {
    switch (mode) {
        case RegenMode::Ghosts: return "ghosts";
        case RegenMode::Missing: return "missing";
        case RegenMode::All: break;
    }
    return "all";
}

namespace {

// The thumbnail at `rel`, proven to be the one a row records: this photo's row first, else
// that of a photo with the same content (photos of one content share the file). The refusal's
// sentence when no row names it or the file is not what its row records.
std::expected<file_guard::Proven, std::string> prove_recorded_thumb(catalog::Connection* conn,
                                                                    const file_guard::Roots& roots,
                                                                    const std::string& rel, int64_t photo_id) {
    const std::string shown = core::utf8_lossy(rel);
    if (!conn)
        return std::unexpected(fmt::format("Orrerium did not overwrite {}: the catalog could not be opened to "
                                           "prove it, so it kept that file.",
                                           shown));
    std::optional<int64_t> owner;
    if (auto st = conn->prepare("SELECT photo_id FROM artifacts WHERE tier='thumb' AND rel_path=?1 "
                                "ORDER BY photo_id<>?2, photo_id LIMIT 1")) {
        st->bind(1, rel).bind(2, photo_id);
        if (auto found = st->step(); found && *found) owner = st->column_int(0);
    }
    if (!owner)
        return std::unexpected(fmt::format("Orrerium did not overwrite {}: no thumbnail it recorded stands there, so "
                                           "it kept that file and made no new thumbnail.",
                                           shown));
    auto recorded = file_guard::read_artifact(*conn, *owner, "thumb");
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    auto proof = file_guard::prove_artifact(roots, *recorded, file_guard::Act::Overwrite);
    if (!proof) return std::unexpected(std::move(proof.error().sentence));
    return std::move(*proof);
}

// Whether the thumbnail row standing for the file at `rel` (this photo's first, else that of a
// photo of the same content, as prove_recorded_thumb picks it) records no content: an older
// version recorded thumbnails by their length alone, or by no length at all (the catalog's
// upgrade recorded whatever file stood at the content's name), and neither proves anything.
bool recorded_without_content(catalog::Connection& conn, const std::string& rel, int64_t photo_id) {
    auto st = conn.prepare("SELECT COALESCE(content_hash,'') FROM artifacts WHERE tier='thumb' "
                           "AND rel_path=?1 ORDER BY photo_id<>?2, photo_id LIMIT 1");
    if (!st) return false;
    st->bind(1, rel).bind(2, photo_id);
    auto found = st->step();
    return found && *found && st->column_text(0).empty();
}

// The new bytes at the thumbnail's name, recorded: the photo has a thumbnail, and every row
// naming the file (photos with the same content share it) describes the bytes now there. In
// one transaction with `end_record`, which ends the record the file was placed under.
Status record_made(catalog::Connection& conn, int64_t photo_id, const std::string& rel, const library::CopyFacts& made,
                   const std::function<Status()>& end_record) {
    auto tx = catalog::Transaction::begin(conn);
    if (!tx) return fail(std::move(tx.error()));
    auto run = [&](const char* sql, auto&&... binds) -> Status {
        auto st = conn.prepare(sql);
        if (!st) return fail(std::move(st.error()));
        int i = 0;
        (st->bind(++i, binds), ...);
        return st->run();
    };
    if (auto done = run("UPDATE photos SET has_thumb=1 WHERE id=?1", photo_id); !done) return done;
    if (auto done = run("INSERT OR REPLACE INTO artifacts(photo_id, tier, rel_path, bytes, content_hash)\n"
                        "VALUES (?1, 'thumb', ?2, ?3, ?4)",
                        photo_id, rel, made.bytes, made.hash);
        !done)
        return done;
    if (auto done = run("UPDATE artifacts SET bytes=?2, content_hash=?3 WHERE tier='thumb' AND rel_path=?1", rel,
                        made.bytes, made.hash);
        !done)
        return done;
    if (auto done = end_record(); !done) return done;
    return tx->commit();
}

// A thumbnail where none stood: copied from the complete one under .rebuild to the name the
// run records first, never over anything (a file that took the name meanwhile stays), and
// recorded with its rows in one step. A kill before those rows leaves a copy the next launch
// removes by its record, so the next rebuild makes it again.
ThumbOutcome place_new_thumb(catalog::Connection& conn, const file_guard::Roots& roots, int64_t photo_id,
                             Scratch& fresh, const fs::path& thumb, const std::string& rel, std::string& note) {
    move_intent::Intent intent;
    intent.kind = std::string(kNewThumbnailKind);
    intent.from_path = rel;
    intent.to_path = rel;
    if (!file_guard::place_of(roots, rel, file_guard::Act::Overwrite) || !move_intent::begin(conn, intent)) {
        fresh.drop();
        return ThumbOutcome::RebuildFailed;
    }
    const int64_t id = intent.id;
    auto placed = own_file::copy_owned(fresh.path(), thumb, intent.token, "", [&](const own_file::Identity& copy) {
        return move_intent::note_identity(conn, id, copy);
    });
    fresh.drop();
    if (!placed) {
        (void)move_intent::reverse(conn, id);
        if (placed.error().kind != own_file::PlaceFailure::Taken) return ThumbOutcome::RebuildFailed;
        note = fmt::format("Orrerium did not overwrite {}: another file took that name while the thumbnail was "
                           "made, so it kept that file.",
                           core::utf8_lossy(rel));
        return ThumbOutcome::NotReplaced;
    }
    rebuild_step("recording");
    // A failure here leaves the intent to the next launch, which removes the copy.
    (void)record_made(conn, photo_id, rel, library::copy_facts(thumb), [&] { return move_intent::complete(conn, id); });
    return ThumbOutcome::Made;
}

// One rebuild at a time for each thumbnail name.
class KeyLease {
  public:
    explicit KeyLease(std::string_view key) : key_(key) {
        std::unique_lock lock(mutex());
        freed().wait(lock, [&] { return busy().find(key_) == busy().end(); });
        busy().insert(key_);
    }
    ~KeyLease() {
        {
            std::lock_guard lock(mutex());
            busy().erase(key_);
        }
        freed().notify_all();
    }
    KeyLease(const KeyLease&) = delete;
    KeyLease& operator=(const KeyLease&) = delete;

  private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::condition_variable& freed() {
        static std::condition_variable c;
        return c;
    }
    static std::set<std::string, std::less<>>& busy() {
        static std::set<std::string, std::less<>> b;
        return b;
    }
    std::string key_;
};

}  // namespace

ThumbRegenResult rebuild_thumbnail(catalog::Connection* conn, RegenMode mode, const fs::path& library_root,
                                   const ThumbRegenItem& item) {
    // Two photos of one content share the thumbnail: their rebuilds take turns.
    const KeyLease lease(item.key);
    const file_guard::Roots roots =
        item.roots.library.empty() ? file_guard::Roots::library_only(library_root) : item.roots;
    // The thumbnail its row records, when it took a name of its own beside another file.
    library::ThumbPlace place = library::thumbnail_place(roots, library_root, item.thumb_folder, item.key, item.recorded_rel);
    fs::path thumb = std::move(place.path);
    std::string rel = std::move(place.rel_path);
    const fs::path rebuild_folder = item.thumb_folder / ".rebuild";
    Scratch fresh;
    // The file the picture is made from, proven to be the photo: a picture of other bytes would
    // be recorded as this photo's thumbnail. A file that is not there makes no picture either
    // (the outcome says none could be made); anything else the guard refuses is said.
    std::optional<file_guard::Proven> from;
    // A complete new thumbnail under .rebuild, made from the file proven; false when none could be made.
    const auto make_fresh = [&] { return from && fresh.make(from->path(), rebuild_folder, item.key); };
    std::string note;
    const auto prove_source = [&]() -> std::optional<ThumbOutcome> {
        if (!conn) return ThumbOutcome::RebuildFailed;
        auto proven = file_guard::prove_photo(*conn, roots, item.photo_id, file_guard::Act::Render);
        if (proven) {
            from = std::move(*proven);
            return std::nullopt;
        }
        if (proven.error().kind == file_guard::Refusal::Kind::Missing)
            return exists_at_all(thumb) ? ThumbOutcome::RebuildFailed : ThumbOutcome::NotMade;
        note = std::move(proven.error().sentence);
        return ThumbOutcome::SourceRefused;
    };
    // Right before the new thumbnail takes its place: the photo's name still leads to the file
    // the picture was made from.
    const auto source_still_proven = [&]() -> bool {
        if (!from) return false;
        if (auto same = from->still_the_same(); !same) {
            note = std::move(same.error().sentence);
            return false;
        }
        return true;
    };
    auto outcome = [&]() -> ThumbOutcome {
        if (mode == RegenMode::Ghosts && !is_ghost(measure_ghost(thumb))) return ThumbOutcome::Kept;
        if (auto refused = prove_source()) return *refused;
        // A thumbnail whose row records no content is no proven copy: it is left where it stands,
        // for the search for files the catalog does not know, and the photo gets a new one under a
        // name of its own beside it, recorded before it is made and never made over anything.
        if (conn && exists_at_all(thumb) && recorded_without_content(*conn, rel, item.photo_id)) {
            auto token = own_file::new_token();
            if (!token) return ThumbOutcome::RebuildFailed;
            fs::path own = thumb;
            own.replace_filename(fmt::format("{}.{}{}", thumb.stem().string(), token->substr(0, 12),
                                             thumb.extension().string()));
            thumb = std::move(own);
            rel = library::rel_path_under(library_root, thumb);
        }
        if (!exists_at_all(thumb)) {
            if (!make_fresh()) return ThumbOutcome::NotMade;
            if (!conn) {
                fresh.drop();
                return ThumbOutcome::RebuildFailed;
            }
            if (!source_still_proven()) {
                fresh.drop();
                return ThumbOutcome::SourceRefused;
            }
            return place_new_thumb(*conn, roots, item.photo_id, fresh, thumb, rel, note);
        }
        // Only the thumbnail a row records is replaced; anything else at its name stays.
        auto proven = prove_recorded_thumb(conn, roots, rel, item.photo_id);
        if (!proven) {
            note = std::move(proven.error());
            return ThumbOutcome::NotReplaced;
        }
        // The old thumbnail stays in place until a complete new one can take its name.
        if (!make_fresh()) return ThumbOutcome::RebuildFailed;
        if (mode == RegenMode::Ghosts && is_ghost(measure_ghost(fresh.path()))) {
            fresh.drop();
            return ThumbOutcome::Kept;
        }
        rebuild_step("fresh");
        // The new bytes go beside the old thumbnail under a name recorded before it is made, so
        // that a kill leaves nothing the next launch cannot tell as this rebuild's own.
        auto temporary = own_file::RecordedTemporary::record(*conn, own_file::kRewriteTemporaryKind, thumb, rel);
        if (!temporary) {
            fresh.drop();
            return ThumbOutcome::RebuildFailed;
        }
        const Status copied = temporary->copy_from(fresh.path());
        fresh.drop();
        if (!copied) return ThumbOutcome::RebuildFailed;
        const library::CopyFacts made = library::copy_facts(temporary->path());
        if (!made.hash) return ThumbOutcome::RebuildFailed;
        // Proven again right before the rename: a file changed since stays.
        if (auto same = proven->still_the_same(); !same) {
            note = std::move(same.error().sentence);
            return ThumbOutcome::NotReplaced;
        }
        if (!source_still_proven()) return ThumbOutcome::SourceRefused;
        if (!temporary->replace_target()) return ThumbOutcome::RebuildFailed;
        rebuild_step("recording");
        // A failure here leaves the rows to the job, which writes them again from the result;
        // the launch after a kill here records the new bytes from the temporary's intent.
        (void)record_made(*conn, item.photo_id, rel, made, [&] { return temporary->complete(); });
        return ThumbOutcome::Made;
    }();
    // Only a thumbnail made now is read back for its hash (the job records it with the row).
    const library::CopyFacts made =
        outcome == ThumbOutcome::Made ? library::copy_facts(thumb) : library::CopyFacts{static_cast<int64_t>(size_or_zero(thumb)), {}};
    ThumbRegenResult result{rel,      item.source, item.original_name, item.photo_id, static_cast<uint64_t>(made.bytes),
                            item.raw_linked, outcome, made.hash};
    result.note = std::move(note);
    return result;
}

bool refresh_photo_analysis(catalog::Connection& conn, lookalike_index::LockedIndex& lookalikes, int64_t photo_id,
                            const file_guard::Roots& roots, std::string_view original_name, bool raw_linked) {
    const auto source = proven_read::photo_source(conn, roots, photo_id);
    if (!source) return false;
    const auto held = proven_read::read(*source, file_guard::Act::Examine);
    if (!held) return false;
    const auto ext = core::file_extension(original_name);
    std::optional<umbra::Picture> picture;
    if (raw_linked || (ext && decode::is_raw_extension(false, *ext))) {
        const auto preview = imaging::best_embedded_preview(held->path());
        if (!preview) return false;
        auto decoded = imaging::decode_image_bytes(*preview);
        if (!decoded) return false;
        picture = std::move(*decoded);
    } else {
        auto decoded = decode::decode_held(*held);
        if (!decoded) return false;
        picture = std::move(*decoded);
    }
    // A picture too small or too plain for a fingerprint keeps none, and leaves the index.
    const std::optional<phash::Fingerprint> fingerprint = phash::lookalike_fingerprint(*picture);
    const std::optional<uint64_t> hash = fingerprint ? std::optional<uint64_t>(fingerprint->hash) : std::nullopt;
    std::optional<meme_detector::TextFacts> text;
    if (const auto found = photo_text_density(conn, photo_id))
        text = meme_detector::TextFacts{found->text_density, static_cast<uint32_t>(std::max(0, found->word_count)),
                                        static_cast<uint32_t>(std::max(0, found->line_count))};
    const auto meme = meme_detector::judge_picture(*picture, held->path(), original_name,
                                                   meme_detector::extension_of(original_name), text);
    if (auto st = conn.prepare(
            "UPDATE photos SET phash=?1, width=?2, height=?3,\n"
            "             meme_score=?4, meme_reasons=?5, meme_routable=?6, phash_orientations=?8 WHERE id=?7")) {
        std::optional<int64_t> stored;
        if (hash) stored = static_cast<int64_t>(*hash);
        st->bind(1, stored).bind(2, static_cast<int64_t>(picture->width));
        st->bind(3, static_cast<int64_t>(picture->height)).bind(4, int64_t{meme.score});
        st->bind(5, meme_detector::reasons_text(meme)).bind(6, int64_t{meme.routable ? 1 : 0}).bind(7, photo_id);
        if (fingerprint) st->bind_blob(8, phash::orientations_blob(fingerprint->orientations));
        else st->bind_null(8);
        (void)st->run();
    }
    std::lock_guard lock(lookalikes.mutex);
    if (hash) lookalikes.index.insert(photo_id, *hash);
    else lookalikes.index.remove(photo_id);
    return true;
}

std::optional<TextDensity> photo_text_density(catalog::Connection& conn, int64_t photo_id) {
    auto st = conn.prepare("SELECT text_density, word_count, line_count FROM photo_text WHERE photo_id=?1");
    if (!st) return std::nullopt;
    st->bind(1, photo_id);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    return TextDensity{static_cast<float>(st->column_double(0)), static_cast<int32_t>(st->column_int(1)),
                       static_cast<int32_t>(st->column_int(2))};
}

}  // namespace thumbs
