/*
 * Ranks the copies of a photo against each other and turns catalog rows into conflict entries with
 * the copy worth keeping marked. list_conflicts opens the catalog, pages through the waiting files
 * and then the duplicate groups, and hands rows to held_entry and conflict_group_entry. Both build
 * CopyCandidate values in the same order as the entry's members, because a KeepPick names its
 * winner by position in that list. A stricter question, whether one copy may replace another, goes
 * through may_stand_for and plain_copy_order, which can answer Unclear where the ranking would
 * still name a winner.
 */
#include "duplicates/conflicts.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <set>

#include <exiv2/exiv2.hpp>
#include <fmt/format.h>

#include "catalog/catalog.h"
#include "catalog/rows.h"
#include "core/filekinds.h"
#include "core/text.h"
#include "duplicates/groups.h"
#include "imaging/tiff_facts.h"
#include "imaging/decode.h"
#include "imaging/proven_picture.h"
#include "library/archived_copy.h"
#include "library/derived_copies.h"
#include "library/proven_read.h"
#include "library/thumbnails.h"
#include "metadata/exif.h"
#include "settings/folders.h"
#include "settings/settings.h"

namespace conflicts {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoLibrary = "no library configured";

// Counts how many of the eleven listed tags the file carries, whatever their values. Any
// exception, from opening or from parsing, gives 0, so a file whose metadata cannot be read ranks
// like one that has none.
uint32_t count_exif_facts(const fs::path& file) {
    metadata::exif_library_ready();
    try {
        Exiv2::BasicIo::AutoPtr io(new Exiv2::FileIo(file.string()));
        auto image = Exiv2::ImageFactory::open(io);
        if (!image.get()) return 0;
        image->readMetadata();
        // A set of group and tag, so a tag that occurs twice in the file still counts once.
        std::set<std::pair<std::string, uint16_t>> seen;
        for (const auto& datum : image->exifData()) {
            const std::string group = datum.groupName();
            const uint16_t tag = datum.tag();
            const bool counted = (group == "Image" && (tag == 271 || tag == 272 || tag == 274 || tag == 305)) ||
                                 (group == "Photo" && (tag == 42036 || tag == 37386 || tag == 33437 || tag == 33434 ||
                                                       tag == 34855 || tag == 36867)) ||
                                 (group == "GPSInfo" && tag == 2);
            if (counted) seen.insert({group, tag});
        }
        return static_cast<uint32_t>(seen.size());
    } catch (...) {
        return 0;
    }
}

bool is_raw(const CopyCandidate& c) { return decode::is_raw_extension(c.raw_linked, c.format); }

// An unknown width or height gives 0, which sorts below any real size in compare_copies and which
// plain_copy_order and sizes_differ take as "cannot compare". For example 4000 by 3000 gives
// 12,000,000.
int64_t pixels(const CopyCandidate& c) { return c.width && c.height ? *c.width * *c.height : 0; }

// Three-way comparison: 1 when a is greater, -1 when it is less, 0 on a tie. It takes flags too,
// where true ranks above false.
template <class T>
int order(const T& a, const T& b) {
    return a > b ? 1 : a < b ? -1 : 0;
}

// Follows symbolic links, so a link whose target is gone counts as unreadable. It shows that the
// path can be looked up, not that its contents can be read.
bool attributes_readable(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

namespace {

// The first copy on disk whose file is not the one its row means: no copy is picked beside it.
std::optional<KeepPick> unproven_pick(std::span<const CopyCandidate> candidates) {
    // One unproven copy stops the whole pick, even when the others are fine, and its refusal
    // sentence travels in the result. Copies that are not on disk are passed over.
    for (const auto& c : candidates)
        if (c.file_exists && !c.unproven.empty()) return KeepPick{KeepPick::Kind::Unproven, 0, c.unproven};
    return std::nullopt;
}

}  // namespace

// Picks the best copy on disk by compare_copies, once no copy is unproven and, unless dimensions
// are ignored, each copy on disk has a width and height. The position returned counts within
// `candidates`, absent copies included, not within the shorter on_disk list.
KeepPick rank_members(std::span<const CopyCandidate> candidates, bool ignore_dimensions) {
    if (auto refused = unproven_pick(candidates)) return *refused;
    std::vector<std::size_t> on_disk;
    for (std::size_t i = 0; i < candidates.size(); ++i)
        if (candidates[i].file_exists) on_disk.push_back(i);
    if (on_disk.empty()) return {KeepPick::Kind::NoneOnDisk, 0};
    // Without dimensions a copy counts as 0 pixels and would lose to a smaller known one, so the
    // pick is refused instead. Callers turn this off for exact groups and equal hashes, where the
    // same content has the same size.
    if (!ignore_dimensions) {
        bool any_missing = false;
        bool readable_later = false;
        for (auto i : on_disk) {
            const auto& c = candidates[i];
            if (c.width && c.height) continue;
            any_missing = true;
            // This copy may still get its dimensions: its format is not recorded, store_codec_for
            // names nothing for it, or the codecs can decode it now. One such copy is enough for
            // NeedsBackfill; UnsupportedFormat is left for when none of the undimensioned copies
            // qualifies.
            if (c.format.empty() || !decode::store_codec_for(c.format) || decode::codecs_can_decode(c.format))
                readable_later = true;
        }
        if (any_missing)
            return {readable_later ? KeepPick::Kind::NeedsBackfill : KeepPick::Kind::UnsupportedFormat, 0};
    }
    std::size_t best = on_disk.front();
    // compare_copies returns 0 only for candidates that share an index, so `<=` matters just for
    // those, and the later one then wins.
    for (std::size_t k = 1; k < on_disk.size(); ++k)
        if (compare_copies(candidates[best], candidates[on_disk[k]]) <= 0) best = on_disk[k];
    return {KeepPick::Kind::Chosen, best};
}

namespace {

// Why the best copy beats the runner-up, when only a fine point tells them apart.
std::optional<std::string> quality_note(std::span<const CopyCandidate> candidates) {
    std::vector<const CopyCandidate*> present;
    for (const auto& c : candidates)
        if (c.file_exists) present.push_back(&c);
    if (present.size() < 2) return std::nullopt;
    // Puts the copy that compare_copies prefers first and the runner-up second; only these two are
    // compared in the note. Pointers are sorted so that the candidates keep their places.
    std::stable_sort(present.begin(), present.end(),
                     [](const CopyCandidate* a, const CopyCandidate* b) { return compare_copies(*a, *b) > 0; });
    const CopyCandidate& a = *present[0];
    const CopyCandidate& b = *present[1];
    // When kind, pixels, format or bytes differ, that difference settled the ranking and shows in
    // the entry's own fields, so no note is given.
    if (is_raw(a) != is_raw(b) || pixels(a) != pixels(b) || format_rank(a.format) != format_rank(b.format) ||
        a.bytes != b.bytes)
        return std::nullopt;
    // The checks follow the order of compare_copies, quality before camera facts, so the note
    // names the point that decided. With q92 against q85 the note speaks of quality even if the
    // fact counts differ as well.
    if (a.quality && b.quality && *a.quality != *b.quality)
        return fmt::format(
            "Higher estimated JPEG quality (~q{} vs ~q{}, read from the file's own compression header)", *a.quality,
            *b.quality);
    if (a.camera_facts != b.camera_facts)
        return fmt::format("More complete metadata ({} vs {} camera/EXIF fields present)", a.camera_facts,
                           b.camera_facts);
    if (a.chroma == Chroma::Full && b.chroma != Chroma::Full) return "Full colour detail (4:4:4, no chroma subsampling)";
    return std::nullopt;
}

}  // namespace

// Names the path a member's row points to, without looking at the disk. Linked RAW files and
// archived copies carry a path used as it stands; other library photos carry one relative to
// `root`.
std::optional<fs::path> locate_member_file(const fs::path& root, const catalog::GroupMemberRow& m) {
    // The linked flag is tested before the photo id counts, so a linked RAW that has a photo row
    // still resolves to the place it was linked from.
    if (m.is_raw_linked != 0 || !m.photo_id) {
        const std::string& own = m.is_raw_linked != 0 ? m.original_abs_path : m.archive_path;
        if (own.empty()) return std::nullopt;
        return fs::path(own);
    }
    // Joining an empty path to `root` would name the library folder itself, which exists, and the
    // member would then seem to have a file.
    if (m.rel_path.empty()) return std::nullopt;
    return root / m.rel_path;
}

namespace {

using file_guard::Refusal;

file_guard::Guarded<proven_read::Held> refused_read(Refusal::Kind kind, std::string what) {
    return std::unexpected(Refusal{kind, fmt::format("Orrerium did not read {}. Nothing was changed.", what), what});
}

// The bytes of the copy's file as its PictureAt names it, proven and held; the guard's refusal
// when the file there is not the one meant (Missing when nothing is there).
file_guard::Guarded<proven_read::Held> held_copy(catalog::Connection& conn, const file_guard::Roots& roots,
                                                 const PictureAt& at) {
    // The first way of naming the file that is filled in decides, in the order photo, duplicate,
    // recorded path, found path. A failure there is returned as it is; the later ways are not
    // tried as a fallback.
    if (at.photo) {
        auto source = proven_read::photo_source(conn, roots, *at.photo);
        // A catalog that cannot answer is not a missing file: with this kind assess_copy marks the
        // copy unproven, which blocks a pick, instead of dropping it from the ranking.
        if (!source) return std::unexpected(Refusal{Refusal::Kind::Catalog, source.error(), source.error()});
        return proven_read::read(*source);
    }
    if (at.duplicate) {
        auto proven = archived_copy::prove(conn, roots, *at.duplicate, file_guard::Act::Examine);
        if (!proven) return std::unexpected(std::move(proven.error()));
        return proven_read::hold(*proven);
    }
    if (!at.recorded.empty()) {
        // Here no row is consulted: the size and hash carried in the PictureAt are what the file
        // must match.
        auto proven = file_guard::prove_file(roots, at.recorded, at.size, at.hash, file_guard::Act::Examine);
        if (!proven) return std::unexpected(std::move(proven.error()));
        return proven_read::hold(*proven);
    }
    if (!at.found.empty()) {
        std::error_code ec;
        // Links are not followed here, so a dangling link counts as something standing there and
        // goes on to the read. Only a name with nothing at it is Missing, which lets assess_copy
        // treat the copy as absent.
        if (fs::symlink_status(at.found, ec).type() == fs::file_type::not_found)
            return refused_read(Refusal::Kind::Missing, fmt::format("{}: nothing is there", at.found.string()));
        auto bytes = proven_read::read_found(at.found);
        if (!bytes) return refused_read(Refusal::Kind::Unreadable, bytes.error());
        // The file the scan hashed, not whatever stands at its name by now.
        if (!at.hash.empty() && bytes->hash() != at.hash)
            return refused_read(Refusal::Kind::Content,
                                fmt::format("{}: it is no longer the file the scan read", at.found.string()));
        return std::move(*bytes);
    }
    // No row names a file for the copy: it has none on disk.
    return refused_read(Refusal::Kind::Missing, "a copy whose file no row names");
}

// What the held bytes say of themselves: the JPEG head's encoder quality and chroma, and the
// count of camera facts.
void assess_held(const proven_read::Held& held, CopyCandidate& c) {
    // The dot is put in front because the helper works on what follows the last dot: "JPG" becomes
    // ".JPG" and then "jpg".
    const std::string format = core::lower_after_last_dot("." + c.format);
    if (format == "jpg" || format == "jpe" || format == "jpeg") {
        std::ifstream in(held.path(), std::ios::binary);
        // At most the first 65536 bytes are read, since the estimate needs only the head of the
        // file.
        std::vector<uint8_t> head(65536);
        in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
        // A file shorter than the buffer would otherwise be judged with a tail of zero bytes that
        // it does not contain.
        head.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
        const auto estimate = estimate_jpeg_quality(head);
        // An untrusted estimate leaves the quality empty, and plain_copy_order reads an empty
        // quality as "no standard tables". The chroma is taken over whether or not the quality is
        // trusted.
        if (estimate.trusted) c.quality = estimate.quality;
        c.chroma = estimate.chroma;
    }
    c.camera_facts = count_camera_facts(held.path());
}

// The copy as the keep decision sees it, with what its file says of its encoding when
// `read_contents`.
CopyCandidate assess(catalog::Connection& conn, const file_guard::Roots& roots, const catalog::GroupMemberRow& m,
                     bool read_contents) {
    // Filled by position, so the values must follow the order in which CopyCandidate declares its
    // fields. The member's row id serves as the index, which makes the lower row id win a complete
    // tie.
    CopyCandidate c{m.photo_id, m.width,  m.height, m.format, m.taken_at, m.id,
                    m.bytes,    m.is_raw_linked != 0, false, std::nullopt, Chroma::Unknown, 0};
    // Its file is read, when looked at, as its row proves it: a library photo's by the photo's
    // row (a RAW linked in place too), an archived copy's by its duplicates row.
    if (m.photo_id) c.picture.photo = m.photo_id;
    else if (m.duplicate_id) c.picture.duplicate = m.duplicate_id;
    // The cheap path: no file is opened and only existence is checked. Quality stays empty, chroma
    // Unknown and camera facts 0, so those points cannot separate copies assessed this way.
    if (!read_contents) {
        const auto file = locate_member_file(roots.library, m);
        c.file_exists = file && attributes_readable(*file);
        return c;
    }
    // Set before the call because assess_copy only clears this flag, and only when the file is
    // Missing. A member with neither a photo id nor a duplicate id ends up absent that way.
    c.file_exists = true;
    assess_copy(conn, roots, c);
    return c;
}

}  // namespace

// Needs `picture`, `format` and `file_exists` set beforehand. Missing clears file_exists, so the
// copy drops out of the ranking; any other refusal leaves the flag and stores its sentence in
// `unproven`, so the ranking refuses to choose. Only held bytes are assessed.
void assess_copy(catalog::Connection& conn, const file_guard::Roots& roots, CopyCandidate& c) {
    auto held = held_copy(conn, roots, c.picture);
    if (!held) {
        if (held.error().kind == Refusal::Kind::Missing) c.file_exists = false;
        else c.unproven = held.error().sentence;
        return;
    }
    assess_held(*held, c);
}

bool is_raw_member(const catalog::GroupMemberRow& m) {
    return decode::is_raw_extension(m.is_raw_linked != 0, m.format);
}

// Applies to exactly two members; a third one makes it an ordinary group. The verdict is
// same_capture_moment's, given each side's name, capture time, milliseconds and whether it is RAW.
bool is_raw_jpeg_pair(std::span<const catalog::GroupMemberRow> members) {
    if (members.size() != 2) return false;
    auto side = [](const catalog::GroupMemberRow& m) {
        return catalog::CaptureSide{m.original_name, m.taken_at, m.subsec_ms, is_raw_member(m)};
    };
    return catalog::same_capture_moment(side(members[0]), side(members[1]));
}

namespace {

// A RAW linked in place counts as nothing in the wasted total. With a linked RAW of 30 MB crowned
// beside a 5 MB JPEG the total is 5 MB and the waste 5 MB; with the JPEG crowned the waste is 0.
int64_t counted_size(const CopyCandidate& c) { return c.raw_linked ? 0 : c.bytes; }

}  // namespace

// Gives one candidate for each member, in the same order; conflict_group_entry relies on this to
// use one index for both lists.
std::vector<CopyCandidate> assess_member_files(catalog::Connection& conn, const file_guard::Roots& roots,
                                               std::span<const catalog::GroupMemberRow> members, bool read_contents) {
    std::vector<CopyCandidate> out;
    out.reserve(members.size());
    for (const auto& m : members) out.push_back(assess(conn, roots, m, read_contents));
    return out;
}

// Files with a TIFF structure are counted by tiff_facts through small reads at given offsets;
// other files go to Exiv2. The inner block closes the stream before Exiv2 opens the file. What
// cannot be read counts as 0.
uint32_t count_camera_facts(const fs::path& file) {
    struct stat st{};
    // Only ordinary files: a pipe or a device would block the read or never end.
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    {
        std::ifstream in(file, std::ios::binary);
        std::error_code ec;
        const uint64_t size = fs::file_size(file, ec);
        if (!in || ec) return 0;
        const auto read_at = [&](uint64_t at, uint8_t* out, std::size_t n) {
            // A short read leaves the stream in a failed state, and without clearing it every
            // later seek and read would fail too.
            in.clear();
            in.seekg(static_cast<std::streamoff>(at));
            in.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(n));
            // A partial read counts as a failure, so the reader does not work on a half-filled
            // buffer.
            return static_cast<std::size_t>(in.gcount()) == n;
        };
        if (tiff_facts::is_tiff_structured(size, read_at)) return tiff_facts::count_tiff_facts(size, read_at);
    }
    return count_exif_facts(file);
}

bool sizes_differ(const CopyCandidate& a, const CopyCandidate& b) {
    // Sizes differ when the smaller has less than 95% of the larger's pixels. With 100 and 95 both
    // sides give 9500, so they count as the same size; with 94 it is 9400 against 9500, so they
    // differ. An unknown size never differs.
    const int64_t pa = pixels(a), pb = pixels(b);
    return pa > 0 && pb > 0 && (pa * 100 < pb * 95 || pa * 95 > pb * 100);
}

// Says whether `mine` is plainly better or plainly lesser than `theirs`, and Unclear unless the
// evidence is strong. The two answers ask for different evidence, so swapping the arguments can
// turn Unclear into a verdict; may_stand_for asks both ways for that reason.
PlainOrder plain_copy_order(const CopyCandidate& mine, const CopyCandidate& theirs, umbra::SizeDetail sizes) {
    const int64_t my_pixels = pixels(mine);
    const int64_t their_pixels = pixels(theirs);
    if (my_pixels <= 0 || their_pixels <= 0) return PlainOrder::Unclear;
    if (decode::is_raw_extension(mine.raw_linked, mine.format) || decode::is_raw_extension(theirs.raw_linked, theirs.format))
        return PlainOrder::Unclear;
    // One lying across and the other upright: its pixels were turned and encoded again, which
    // no plain copy does.
    const auto across = [](const CopyCandidate& c) { return *c.width > *c.height ? 1 : *c.width < *c.height ? -1 : 0; };
    // The product is negative only when one picture is wide and the other tall; a square one gives
    // 0 and conflicts with neither. Reading the dimensions is valid because both pixel counts were
    // found to be above zero.
    if (across(mine) * across(theirs) < 0) return PlainOrder::Unclear;
    // A smaller copy is plainly the lesser only when the larger's pixels hold detail beyond its
    // resolution (a reduction of it), or so little that the smaller shows all of it. Nothing in
    // the two files' notes or bytes tells a smaller copy of the camera's file from the camera's
    // file beside an enlargement of it (an upscale keeps the notes it was made with, and its
    // bytes per pixel and its encoder's quality are whatever its program chose); taking the
    // smaller one for the lesser there would send the camera's file away for the enlargement.
    if (my_pixels * 100 < their_pixels * 95)
        return (sizes == umbra::SizeDetail::LargerHoldsMore || sizes == umbra::SizeDetail::NothingFiner) &&
                       mine.camera_facts <= theirs.camera_facts
                   ? PlainOrder::Lesser
                   : PlainOrder::Unclear;
    if (my_pixels * 95 > their_pixels * 100) {
        // Larger: the camera's own file beside a copy stripped of most of its notes (a date
        // is often all a shared copy keeps). A larger file that carries no more than the held
        // one could as well be an upscale of it, and one its pixels show to be one is.
        if (sizes == umbra::SizeDetail::LargerIsEnlarged) return PlainOrder::Unclear;
        // Three conditions at once: at least 3 facts, 2 more than the other, and more bytes.
        // Counts of 5 against 3 pass, 4 against 3 are too close, and 2 against 0 fall short of the
        // minimum.
        if (mine.camera_facts >= 3 && mine.camera_facts >= theirs.camera_facts + 2 && mine.bytes > theirs.bytes)
            return PlainOrder::Better;
        return PlainOrder::Unclear;
    }
    // The same size: the encoder's quality tells, when both are read from standard tables.
    if (mine.camera_facts < theirs.camera_facts) {
        // With fewer facts `mine` cannot come out Better, whatever its quality. It is Lesser only
        // if it is smaller in bytes too; otherwise the two signs disagree.
        return mine.bytes < theirs.bytes ? PlainOrder::Lesser : PlainOrder::Unclear;
    }
    // Estimates within 2 points count as equal, so 92 against 90 stays Unclear while 93 against 90
    // can be Better. The byte counts must point the same way, and the formats must match as
    // strings, since qualities are not compared across formats.
    if (mine.quality && theirs.quality && mine.format == theirs.format) {
        if (*mine.quality > *theirs.quality + 2 && mine.bytes > theirs.bytes && mine.camera_facts >= theirs.camera_facts)
            return PlainOrder::Better;
        if (*mine.quality + 2 < *theirs.quality && mine.bytes < theirs.bytes) return PlainOrder::Lesser;
        return PlainOrder::Unclear;
    }
    // Without a trusted quality on both, a re-save that lost a tenth of the bytes is the
    // lesser one; nothing makes the new one better. A file with tables of its own (a
    // camera's) is never the lesser of one a program saved with the standard tables: that
    // one is the re-encode, and an edit grows its bytes as easily as a better encoder.
    if (!mine.quality && theirs.quality) return PlainOrder::Unclear;
    // Whole-number form of "less than nine tenths": 8.9 MB against 10 MB gives 89 < 90 and is
    // Lesser, while 9 MB gives 90 < 90 and is not. Fewer facts have already returned above, so
    // this test passes only for equal counts.
    if (mine.bytes * 10 < theirs.bytes * 9 && mine.camera_facts <= theirs.camera_facts) return PlainOrder::Lesser;
    return PlainOrder::Unclear;
}

namespace {

// The copy's picture as its PictureAt names it, read proven and decoded; none otherwise.
std::optional<umbra::Picture> picture_of(catalog::Connection& conn, const file_guard::Roots& roots,
                                         const PictureAt& at) {
    // A library photo is read and decoded in one step by read_proven_picture; the other kinds are
    // held first and then decoded. Any failure gives no picture, which detail_look reports as
    // Unclear rather than as an error.
    if (at.photo) {
        auto source = proven_read::photo_source(conn, roots, *at.photo);
        if (!source) return std::nullopt;
        auto read = imaging::read_proven_picture(*source);
        if (!read) return std::nullopt;
        return std::move(read->picture);
    }
    auto held = held_copy(conn, roots, at);
    if (!held) return std::nullopt;
    auto picture = decode::decode_held(*held);
    if (!picture) return std::nullopt;
    return std::move(*picture);
}

}  // namespace

DetailLook detail_look(catalog::Connection& conn, const file_guard::Roots& roots) {
    // The connection is captured by reference and must outlive the returned function; the roots
    // are copied into it.
    return [&conn, roots](const CopyCandidate& a, const CopyCandidate& b) {
        // The cheap tests come first because the rest reads and decodes two whole pictures. Copies
        // of about the same size need no detail comparison, and RAW files are settled by
        // may_stand_for before this point.
        if (!sizes_differ(a, b) || is_raw(a) || is_raw(b)) return umbra::SizeDetail::Unclear;
        const auto pa = picture_of(conn, roots, a.picture);
        if (!pa) return umbra::SizeDetail::Unclear;
        const auto pb = picture_of(conn, roots, b.picture);
        if (!pb) return umbra::SizeDetail::Unclear;
        return umbra::compare_detail(*pa, *pb);
    };
}

// Asks whether `other` could go while `kept` remains. An absent file has nothing to lose, so it
// passes at once. Doubt counts as no.
bool may_stand_for(const CopyCandidate& kept, const CopyCandidate& other, const DetailLook& look) {
    if (!other.file_exists) return true;
    // The camera's RAW file stands for anything made from it; nothing else stands for a RAW.
    if (is_raw(other)) return false;
    // `other` is known not to be RAW by now. The order of the two tests matters: with both RAW,
    // the earlier one has already answered no.
    if (is_raw(kept)) return true;
    // An empty `look` is allowed and means that sizes which differ stay Unclear. The result speaks
    // of the larger and the smaller picture, not of first and second, so one value serves both
    // calls below.
    const umbra::SizeDetail sizes = sizes_differ(kept, other) && look ? look(kept, other) : umbra::SizeDetail::Unclear;
    // Either direction is enough. Take 10 MB kept and 8 MB other, equal in size and facts and
    // without known qualities: the first call is Unclear, but the second finds 80 < 90 and calls
    // the other Lesser.
    return plain_copy_order(kept, other, sizes) == PlainOrder::Better ||
           plain_copy_order(other, kept, sizes) == PlainOrder::Lesser;
}

// Being ranked first is not enough here: the chosen copy must be able to replace each other one,
// and a single doubtful pair gives false. A pick of any other kind, or a position out of range, is
// false as well.
bool stands_for_every_copy(std::span<const CopyCandidate> candidates, const KeepPick& pick, const DetailLook& look) {
    if (pick.kind != KeepPick::Kind::Chosen || pick.chosen >= candidates.size()) return false;
    for (std::size_t i = 0; i < candidates.size(); ++i)
        if (i != pick.chosen && !may_stand_for(candidates[pick.chosen], candidates[i], look)) return false;
    return true;
}

// Orders formats from RAW (4) down to unknown ones (0), and is consulted only after RAW and pixel
// count tie. The linked flag is passed as false, so a format earns the RAW rank by its extension
// alone.
int format_rank(std::string_view format) {
    const std::string f = core::lower_after_last_dot("." + std::string(format));
    if (decode::is_raw_extension(false, f)) return 4;
    if (f == "tif" || f == "tiff" || f == "png") return 3;
    if (f == "jxl" || f == "webp" || f == "heic" || f == "heif" || f == "avif") return 2;
    if (f == "jpg" || f == "jpe" || f == "jpeg" || f == "gif" || f == "bmp") return 1;
    return 0;
}

// Positive when a is the better copy, negative when b is. The first point that differs decides and
// later ones are not looked at: at equal pixels a 3 MB PNG (rank 3) beats a 4 MB JPEG (rank 1)
// before the bytes are compared.
int compare_copies(const CopyCandidate& a, const CopyCandidate& b) {
    if (int d = order(is_raw(a), is_raw(b))) return d;
    if (int d = order(pixels(a), pixels(b))) return d;
    if (int d = order(format_rank(a.format), format_rank(b.format))) return d;
    if (int d = order(a.bytes, b.bytes)) return d;
    // Skipped unless both are known, so a copy is not marked down merely because its quality could
    // not be estimated. Chroma is handled the same way below.
    if (a.quality && b.quality)
        if (int d = order(*a.quality, *b.quality)) return d;
    if (int d = order(a.camera_facts, b.camera_facts)) return d;
    if (a.chroma != Chroma::Unknown && b.chroma != Chroma::Unknown)
        if (int d = order(a.chroma == Chroma::Full, b.chroma == Chroma::Full)) return d;
    if (int d = order(!a.taken_at.empty(), !b.taken_at.empty())) return d;
    // Both dates are set here when they differ, and the earlier one wins. They are compared as
    // text, which gives time order only while dates share one layout with the largest unit first.
    if (!a.taken_at.empty() && a.taken_at != b.taken_at) return a.taken_at < b.taken_at ? 1 : -1;
    if (int d = order(a.photo_id.has_value(), b.photo_id.has_value())) return d;
    // The arguments are swapped so that the lower index wins: for 3 against 7 this is order(7, 3),
    // which is 1 in favour of a.
    return order(b.index, a.index);
}

// Only the rule "largest" is handled here; any other text falls to the full ranking. "largest"
// goes by bytes, then pixels, then the lower index, and does not need dimensions, so it never
// answers NeedsBackfill or UnsupportedFormat. An unproven copy still blocks the choice.
KeepPick pick_member_to_keep(std::string_view rule, std::span<const CopyCandidate> candidates,
                             bool ignore_dimensions) {
    if (rule != "largest") return rank_members(candidates, ignore_dimensions);
    if (auto refused = unproven_pick(candidates)) return *refused;
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const auto& c = candidates[i];
        if (!c.file_exists) continue;
        if (!best) {
            best = i;
            continue;
        }
        const auto& b = candidates[*best];
        int d = order(c.bytes, b.bytes);
        if (!d) d = order(pixels(c), pixels(b));
        if (!d) d = order(b.index, c.index);
        if (d > 0) best = i;
    }
    if (!best) return {KeepPick::Kind::NoneOnDisk, 0};
    return {KeepPick::Kind::Chosen, *best};
}

// Names the codec problem of the first copy on disk that lacks dimensions and cannot be decoded.
// Copies whose dimensions are known are skipped, since their missing codec does not hold up the
// pick.
std::optional<std::string> missing_codec_for(std::span<const CopyCandidate> candidates) {
    for (const auto& c : candidates) {
        if (!c.file_exists || (c.width && c.height)) continue;
        if (decode::codecs_can_decode(c.format)) continue;
        if (auto codec = decode::missing_codec_error(c.format)) return std::string(*codec);
    }
    return std::nullopt;
}

// Each key is written even when its value is absent, so readers of the JSON find a fixed set of
// keys.
void to_json(core::Json& j, const ConflictMember& m) {
    j = core::Json::object();
    j["key"] = m.key;
    j["member_id"] = core::or_null(m.member_id);
    j["photo_id"] = core::or_null(m.photo_id);
    j["duplicate_id"] = core::or_null(m.duplicate_id);
    j["name"] = m.name;
    j["bytes"] = m.bytes;
    j["width"] = core::or_null(m.width);
    j["height"] = core::or_null(m.height);
    j["format"] = m.format;
    j["taken_at"] = m.taken_at;
    j["source_path"] = m.source_path;
    j["likeness"] = m.likeness;
    j["is_raw_linked"] = m.is_raw_linked;
    j["is_library_photo"] = m.is_library_photo;
    j["is_held"] = m.is_held;
    j["file_exists"] = m.file_exists;
    j["crowned"] = m.crowned;
    j["thumb"] = core::or_null(m.thumb);
    j["hash"] = m.hash;
    j["copies"] = m.copies;
}

void to_json(core::Json& j, const ConflictGroup& g) {
    j = core::Json::object();
    j["uid"] = g.uid;
    j["kind"] = g.kind;
    j["review_id"] = core::or_null(g.review_id);
    j["group_id"] = core::or_null(g.group_id);
    j["threshold"] = g.threshold;
    j["wasted_bytes"] = g.wasted_bytes;
    j["needs_backfill"] = g.needs_backfill;
    j["unsupported_format"] = g.unsupported_format;
    j["missing_codec"] = core::or_null(g.missing_codec);
    j["pair_note"] = g.pair_note;
    j["quality_note"] = core::or_null(g.quality_note);
    j["members"] = g.members;
}

// Looks up each distinct hash once: three members with the same content cost one query. Hashes are
// trimmed before they are compared or looked up. A member without a hash gets 0, so unhashed files
// are not taken for copies of one another.
void count_hash_copies(catalog::Connection& conn, std::vector<ConflictMember>& members) {
    std::map<std::string, int64_t> counted;
    for (auto& m : members) {
        const std::string hash(core::trim_white_space(m.hash));
        if (hash.empty()) {
            m.copies = 0;
            continue;
        }
        if (auto seen = counted.find(hash); seen != counted.end()) {
            m.copies = seen->second;
            continue;
        }
        // Who holds a content is the library's one answer, the one that decides whether its
        // cache copies stay: a catalog that cannot say counts nothing rather than a part.
        const int64_t total = library::content_holders(conn, hash).value_or(0);
        // A failed lookup is remembered as 0 too, so members that share a hash show the same
        // number within one call.
        counted[hash] = total;
        m.copies = total;
    }
}

// There are three outcomes: an error, an entry, or success with nothing in it, which means that
// the group is a RAW and JPEG pair without a note and is not to be shown.
Result<std::optional<ConflictGroup>> conflict_group_entry(catalog::Connection& conn, const file_guard::Roots& thumbs,
                                                          std::string_view rule, const GroupRow& group) {
    auto members = groups::load_group_members(conn, group.id);
    if (!members) return fail(std::move(members.error()));
    if (group.note.empty() && is_raw_jpeg_pair(*members)) return std::optional<ConflictGroup>();

    // Contents are read here, so this opens and checks the file of each member; quality_note
    // depends on the facts gathered this way.
    const std::vector<CopyCandidate> candidates = assess_member_files(conn, thumbs, *members, true);

    ConflictGroup entry;
    entry.uid = fmt::format("group-{}", group.id);
    entry.kind = group.kind;
    entry.group_id = group.id;
    entry.threshold = group.threshold;
    entry.wasted_bytes = group.note.empty() ? std::max<int64_t>(group.wasted, 0) : 0;
    entry.pair_note = group.note;
    std::optional<std::size_t> crowned;
    // A group with a note gets neither a crown nor a wasted amount; it is only shown, together
    // with its note.
    if (group.note.empty()) {
        const KeepPick pick = pick_member_to_keep(rule, candidates, group.kind == "exact");
        switch (pick.kind) {
            case KeepPick::Kind::NeedsBackfill: entry.needs_backfill = true; break;
            case KeepPick::Kind::UnsupportedFormat:
                entry.unsupported_format = true;
                entry.missing_codec = missing_codec_for(candidates);
                break;
            // Neither case sets a crown or a flag; the entry is still listed, with file_exists
            // telling which files were found.
            case KeepPick::Kind::NoneOnDisk:
            case KeepPick::Kind::Unproven: break;
            case KeepPick::Kind::Chosen:
                crowned = pick.chosen;
                entry.quality_note = quality_note(candidates);
                break;
        }
    }
    for (std::size_t i = 0; i < members->size(); ++i) {
        const auto& m = (*members)[i];
        ConflictMember out;
        out.key = fmt::format("m-{}", m.id);
        out.member_id = m.id;
        out.photo_id = m.photo_id;
        out.duplicate_id = m.duplicate_id;
        out.name = m.original_name;
        out.bytes = m.bytes;
        out.width = m.width;
        out.height = m.height;
        out.format = m.format;
        out.taken_at = m.taken_at;
        out.source_path = m.source_path;
        out.likeness = m.likeness;
        out.is_raw_linked = m.is_raw_linked != 0;
        out.is_library_photo = m.photo_id.has_value();
        out.file_exists = candidates[i].file_exists;
        // With no pick the optional is empty and equals no index, so no member is crowned.
        out.crowned = crowned == i;
        if (auto thumb = library::shown_thumbnail_for(conn, thumbs, m.photo_id, m.hash)) out.thumb = thumb->string();
        out.hash = m.hash;
        entry.members.push_back(std::move(out));
    }
    count_hash_copies(conn, entry.members);
    return std::optional<ConflictGroup>(std::move(entry));
}

namespace {

// The error of the first of these column reads that failed; none when all were read.
template <class... Reads>
const std::string* first_error(const Reads&... reads) {
    // Walks the reads from left to right and keeps the first error. The pointer leads into the
    // caller's own result, so it is valid only as long as that result is.
    const std::string* found = nullptr;
    ((found = found ? found : reads ? nullptr : &reads.error()), ...);
    return found;
}

// The held file and the photo it resembles, as one entry.
Result<ConflictGroup> held_entry(catalog::Connection& conn, const fs::path& root, const file_guard::Roots& thumbs,
                                 std::string_view rule, const catalog::Statement& row) {
    using catalog::rows::integer;
    using catalog::rows::text;
    // NULL in the column is a valid answer and gives an empty value; only a failed read is an
    // error.
    auto opt_int = [&](int col) -> Result<std::optional<int64_t>> {
        if (row.is_null(col)) return std::optional<int64_t>();
        auto v = integer(row, col);
        if (!v) return fail(std::move(v.error()));
        return std::optional<int64_t>(*v);
    };
    // Column numbers follow the SELECT in list_conflicts: 0 to 10 come from the waiting file, 11
    // to 21 from the photo it resembles. A change to that list must be made here as well.
    auto id = integer(row, 0);
    auto name = text(row, 1);
    auto hash = text(row, 2);
    auto size = integer(row, 3);
    auto width = opt_int(4);
    auto height = opt_int(5);
    auto raw = integer(row, 6);
    auto taken = text(row, 7);
    auto source = text(row, 8);
    auto likeness = integer(row, 9);
    auto held_rel = text(row, 10);
    auto match_id = opt_int(11);
    // Checked before any value is used, since reading a failed result below would be undefined.
    if (auto error = first_error(id, name, hash, size, width, height, raw, taken, source, likeness, held_rel, match_id))
        return fail(*error);

    ConflictGroup entry;
    // The prefix keeps waiting files apart from groups, which use "group-" with ids from another
    // table, when both stand in one list.
    entry.uid = fmt::format("review-{}", *id);
    entry.kind = "decide";
    entry.review_id = *id;
    entry.threshold = *likeness;

    ConflictMember held;
    held.key = "held";
    held.name = *name;
    held.bytes = *size;
    held.width = *width;
    held.height = *height;
    held.format = core::lower_after_last_dot(*name);
    held.taken_at = *taken;
    held.source_path = *source;
    held.likeness = *likeness;
    held.is_raw_linked = *raw != 0;
    held.is_held = true;
    // A waiting file that has a path of its own is looked for under the library folder; otherwise
    // the file at its source path counts. With both empty it does not exist.
    held.file_exists = !held_rel->empty() ? core::is_file_following_links(root / *held_rel)
                                          : !source->empty() && core::is_file_following_links(*source);
    if (auto thumb = library::held_thumbnail(conn, thumbs, thumbs.library / ".orrerium" / "thumbs", *hash))
        held.thumb = thumb->string();
    held.hash = *hash;
    entry.members.push_back(held);

    // Empty when the LEFT JOIN found no photo. The photo columns are then NULL, so they are read
    // only inside this block, and the entry has the held file as its one member.
    if (*match_id) {
        auto m_name = text(row, 12);
        auto m_hash = text(row, 13);
        auto m_size = integer(row, 14);
        auto m_taken = text(row, 15);
        auto m_raw = integer(row, 16);
        auto m_width = opt_int(17);
        auto m_height = opt_int(18);
        auto m_thumb = integer(row, 19);
        auto m_rel = text(row, 20);
        auto m_source = text(row, 21);
        if (auto error =
                first_error(m_name, m_hash, m_size, m_taken, m_raw, m_width, m_height, m_thumb, m_rel, m_source))
            return fail(*error);
        ConflictMember match;
        match.key = "match";
        match.photo_id = *match_id;
        match.name = *m_name;
        match.bytes = *m_size;
        match.width = *m_width;
        match.height = *m_height;
        match.format = core::lower_after_last_dot(*m_name);
        match.taken_at = *m_taken;
        match.source_path = *m_source;
        match.likeness = 100;
        match.is_raw_linked = *m_raw != 0;
        match.is_library_photo = true;
        match.file_exists = !m_rel->empty() ? core::is_file_following_links(root / *m_rel) : match.is_raw_linked;
        if (*m_thumb != 0)
            if (auto thumb = library::shown_thumbnail(conn, thumbs, **match_id)) match.thumb = thumb->string();
        match.hash = *m_hash;
        entry.members.push_back(match);
    }

    std::vector<CopyCandidate> candidates;
    for (std::size_t i = 0; i < entry.members.size(); ++i) {
        const auto& m = entry.members[i];
        // Built from catalog values alone: no file is opened, so quality, chroma and camera facts
        // cannot decide here, and no copy is marked unproven. The index is the position in the
        // entry, 0 for the held file.
        candidates.push_back({m.photo_id, m.width, m.height, m.format, m.taken_at, static_cast<int64_t>(i), m.bytes,
                              m.is_raw_linked, m.file_exists, std::nullopt, Chroma::Unknown, 0});
    }
    const std::string first(core::trim_white_space(entry.members.front().hash));
    // True when each member has the same non-empty hash, which also holds for a held file standing
    // alone. The pick then does without dimensions.
    bool identical = !first.empty();
    for (const auto& m : entry.members)
        if (core::trim_white_space(m.hash) != first) identical = false;

    const KeepPick pick = pick_member_to_keep(rule, candidates, identical);
    int64_t all = 0;
    for (const auto& c : candidates) all += counted_size(c);
    // Without a chosen copy the whole sum stands. With one, its own size comes off: 5,000,000 and
    // 3,000,000 bytes with the larger crowned leave 3,000,000.
    entry.wasted_bytes = all;
    switch (pick.kind) {
        case KeepPick::Kind::Chosen:
            entry.members[pick.chosen].crowned = true;
            entry.wasted_bytes = all - counted_size(candidates[pick.chosen]);
            break;
        case KeepPick::Kind::NeedsBackfill: entry.needs_backfill = true; break;
        case KeepPick::Kind::UnsupportedFormat:
            entry.unsupported_format = true;
            entry.missing_codec = missing_codec_for(candidates);
            break;
        case KeepPick::Kind::NoneOnDisk:
        case KeepPick::Kind::Unproven: break;
    }
    entry.wasted_bytes = std::max<int64_t>(entry.wasted_bytes, 0);
    count_hash_copies(conn, entry.members);
    return entry;
}

}  // namespace

// Returns one page: waiting files first, then unresolved groups in the room that is left. Each
// kind has its own offset, while both share `limit`. Any failure ends the call with an error
// instead of a partial list.
Result<std::vector<ConflictGroup>> list_conflicts(const command::State& state, std::string_view show,
                                                  std::string_view sort, std::string_view rule,
                                                  const std::vector<int64_t>& imports, int64_t held_offset,
                                                  int64_t group_offset, int64_t limit) {
    const settings::Settings s = state.settings_copy();
    if (settings::is_blank(s.library_root)) return fail(kNoLibrary);
    const fs::path root(*s.library_root);
    auto conn = catalog::open_catalog(root);
    if (!conn) return fail(std::move(conn.error()));
    const auto thumbs = groups::thumbnail_dirs(root, s);
    held_offset = std::max<int64_t>(held_offset, 0);
    group_offset = std::max<int64_t>(group_offset, 0);
    // Out-of-range paging values are pulled into range and not refused: a limit of 0 becomes 1,
    // 500 becomes 100, and negative offsets become 0.
    limit = std::clamp<int64_t>(limit, 1, 100);

    const bool picked = !imports.empty();
    const bool known = show == "all" || show == "decide" || show == "exact" || show == "similar";
    std::vector<ConflictGroup> out;
    // An unknown `show` gives an empty list, not an error. So does "decide" together with chosen
    // imports, since the query for waiting files has no filter by import.
    if (!known || (show == "decide" && picked)) return out;

    if ((show == "all" && !picked) || show == "decide") {
        std::string sql =
            "SELECT r.id, r.original_name, r.hash, r.size, r.width, r.height, r.raw_linked, r.taken_at, "
            "r.source_path, r.likeness, r.held_rel_path, p.id, p.original_name, p.hash, p.size, p.taken_at, "
            "p.raw_linked, p.width, p.height, p.has_thumb, COALESCE(p.rel_path,''), COALESCE(p.source_path,'') "
            "FROM review_queue r LEFT JOIN photos p ON p.id = r.match_photo_id ";
        // `sort` is only compared with fixed words and does not enter the SQL text. The id breaks
        // ties, because LIMIT and OFFSET would otherwise repeat or skip rows of equal size between
        // pages.
        sql += sort == "newest" ? "ORDER BY r.id DESC " : "ORDER BY r.size DESC, r.id ASC ";
        sql += "LIMIT ?1 OFFSET ?2";
        auto st = conn->prepare(sql);
        if (!st) return fail(std::move(st.error()));
        st->bind(1, limit).bind(2, held_offset);
        for (;;) {
            auto more = st->step();
            if (!more)
                return fail(fmt::format("Orrerium could not read the files waiting for your decision: {}", more.error()));
            if (!*more) break;
            auto entry = held_entry(*conn, root, thumbs, rule, *st);
            if (!entry)
                return fail(fmt::format("Orrerium could not read the files waiting for your decision: {}", entry.error()));
            out.push_back(std::move(*entry));
        }
    }
    if (show == "decide") return out;
    // Waiting files use up part of the limit: with a limit of 50 and 12 of them, at most 38 groups
    // are read below.
    const int64_t held = static_cast<int64_t>(out.size());
    if (show == "all" && !picked && held >= limit) return out;

    std::string sql =
        "SELECT g.id, g.kind, g.threshold, g.member_count, g.wasted, g.note FROM dup_groups g "
        "WHERE g.resolved_at IS NULL AND g.member_count > 0 ";
    if (show == "exact") sql += "AND g.kind = 'exact' ";
    if (show == "similar") sql += "AND g.kind = 'similar' ";
    if (picked)
        // The chosen imports travel as one JSON array, whatever their number.
        sql += "AND EXISTS (SELECT 1 FROM dup_members m LEFT JOIN photos p ON p.id = m.photo_id "
               "LEFT JOIN duplicates d ON d.id = m.duplicate_id WHERE m.group_id = g.id AND "
               "COALESCE(p.batch_id, d.batch_id) IN (SELECT value FROM json_each(?3))) ";
    // "largest" means the number of members here, while for waiting files it falls under the
    // default order by bytes. Each order ends with the id or uses it alone, which keeps the pages
    // stable.
    if (sort == "largest") sql += "ORDER BY g.member_count DESC, g.id ASC ";
    else if (sort == "newest") sql += "ORDER BY g.id DESC ";
    else sql += "ORDER BY g.wasted DESC, g.id ASC ";
    sql += "LIMIT ?1 OFFSET ?2";
    auto st = conn->prepare(sql);
    if (!st) return fail(std::move(st.error()));
    st->bind(1, limit - held).bind(2, group_offset);
    // The third parameter exists in the SQL only when imports were chosen, so it is bound only
    // then.
    if (picked) st->bind(3, core::Json(imports).dump());
    // The page is read to its end first; conflict_group_entry then runs its own queries on the
    // same connection.
    std::vector<GroupRow> rows;
    for (;;) {
        auto more = st->step();
        if (!more) return fail(fmt::format("Orrerium could not read this page of duplicate groups: {}", more.error()));
        if (!*more) break;
        auto id = catalog::rows::integer(*st, 0);
        auto kind = catalog::rows::text(*st, 1);
        auto threshold = catalog::rows::integer(*st, 2);
        auto wasted = catalog::rows::integer(*st, 4);
        auto note = catalog::rows::text(*st, 5);
        if (auto error = first_error(id, kind, threshold, wasted, note))
            return fail(fmt::format("Orrerium could not read this page of duplicate groups: {}", *error));
        rows.push_back({*id, *kind, *threshold, *wasted, *note});
    }
    for (const auto& row : rows) {
        auto entry = conflict_group_entry(*conn, thumbs, rule, row);
        if (!entry) return fail(std::move(entry.error()));
        // Groups without an entry are left out but have used up a place in the page: 38 rows with
        // 2 plain RAW and JPEG pairs give 36 entries. A short page therefore does not mean that
        // the groups have run out.
        if (*entry) out.push_back(std::move(**entry));
    }
    return out;
}

// Takes its arguments by value and lends them to list_conflicts as views, which stay valid because
// that call ends before they are destroyed.
Result<std::vector<ConflictGroup>> conflicts_list(command::CallContext& ctx, std::string show, std::string sort,
                                                  std::string rule, std::vector<int64_t> imports,
                                                  int64_t held_offset, int64_t group_offset, int64_t limit) {
    return list_conflicts(ctx.state, show, sort, rule, imports, held_offset, group_offset, limit);
}

void register_commands(command::CommandTable& table) { table.bind<&conflicts_list>("conflicts_list"); }

}  // namespace conflicts
