#include "fullcopy/embed.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/json.h"
#include "core/text.h"
#include "core/utf8.h"
#include "fullcopy/camera_jpeg.h"
#include "fullcopy/fullcopy_xmp.h"
#include "fullcopy/jpeg_frame.h"
#include "fullcopy/jpeg_xmp.h"
#include "fullcopy/read_head.h"
#include "metadata/xmp.h"
#include "journal/journal.h"
#include "library/file_guard.h"
#include "library/move_intent.h"
#include "library/own_file.h"
#include "platform/digest.h"

namespace fs = std::filesystem;

namespace fullcopy_xmp {

namespace {

// The intent kind a rewrite records before its temporary file exists. Such an intent still
// recorded at launch belongs to a rewrite a kill cut short: its temporary, and only that, goes.
constexpr std::string_view kRewriteKind = "full_copy_details";
// The launch step that writes the copy's details fingerprint when its rewrite landed.
constexpr std::string_view kDetailsStep = "full_copy_details.fingerprint";

std::function<void(RewriteStep)>& step_observer() {
    static std::function<void(RewriteStep)> f;
    return f;
}
void reached(RewriteStep step) {
    if (const auto& f = step_observer()) f(step);
}

bool nothing_to_embed(const XmpFieldSet& f) {
    return !f.rating && !f.label && f.keywords.empty() && !f.title && !f.description && !f.creator && !f.rights &&
           !f.auto_description;
}

// What the copy's row remembers of the last embedding; none for no row, NULL or a failed query.
std::optional<std::string> stored_fingerprint(catalog::Connection& conn, int64_t photo_id) {
    auto st = conn.prepare("SELECT xmp_fp FROM artifacts WHERE photo_id=?1 AND tier='full'");
    if (!st) return std::nullopt;
    st->bind(1, photo_id);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    return st->column_opt_text(0);
}

bool same_picture(const fs::path& written, const std::vector<uint8_t>& old_bytes) {
    const auto now = fullcopy::read_head(written);
    const auto before = jpeg_frame_info(old_bytes);
    return now && before && now->width == before->width && now->height == before->height;
}

// Every present value must come back from the packet exactly as it went in; a machine-written
// description must be flagged as such and must never come back as the user's caption.
bool reads_back(const std::string& packet, const XmpFieldSet& clamped) {
    if (!core::utf8_valid(packet)) return false;
    const xmp::ParsedXmp got = xmp::parse_packet(packet);
    if (clamped.rating && got.rating != clamped.rating) return false;
    const std::pair<const std::optional<std::string>*, const std::optional<std::string>*> texts[] = {
        {&clamped.label, &got.label},   {&clamped.title, &got.title},   {&clamped.description, &got.description},
        {&clamped.creator, &got.creator}, {&clamped.rights, &got.rights}};
    for (const auto& [want, have] : texts)
        if (*want && *have != *want) return false;
    if (!clamped.keywords.empty() && keyword_list(got.keywords) != clamped.keywords) return false;
    if (clamped.auto_description) {
        for (const char* needle : {"qz:AutoDescriptionHumanAuthored=\"False\"", "qz:AutoDescriptionKnowsSubject=\"False\"",
                                   "<qz:AutoDescription>"})
            if (packet.find(needle) == std::string::npos) return false;
        if (got.description == clamped.auto_description->text) return false;
    }
    return true;
}

// The copy's own row: the file this call may rewrite is the one it names, holding the length
// it records (derived copies carry no hash of their own). `copy_path` is what the caller
// means; it must be that very file, and the library root is what lies above the row's path.
file_guard::Guarded<file_guard::Proven> prove_copy(catalog::Connection& conn, int64_t photo_id,
                                                   const fs::path& copy_path, std::string& stored_path) {
    const std::string shown = core::utf8_lossy(copy_path.string());
    auto refused = [&](std::string what) {
        return std::unexpected(file_guard::Refusal{
            file_guard::Refusal::Kind::Catalog,
            fmt::format("Orrerium did not {} {}: {}. Nothing was changed.", file_guard::act_verb(file_guard::Act::Overwrite),
                        shown, what),
            what});
    };
    auto row = file_guard::read_artifact(conn, photo_id, "full");
    if (!row) return refused(row.error());
    const fs::path stored{std::string(core::trim_white_space(row->rel_path))};
    stored_path = stored.string();
    const fs::path wanted = copy_path.lexically_normal();
    auto elsewhere = [&] {
        return refused(fmt::format("the catalog records photo {}'s copy at {}", photo_id, core::utf8_lossy(stored.string())));
    };
    if (stored.empty()) return elsewhere();
    file_guard::Roots roots;
    if (stored.is_absolute()) {
        if (stored.lexically_normal() != wanted) return elsewhere();
        roots.library = wanted.parent_path();
    } else {
        // The caller's path ends with the row's names; what comes before them is the library.
        std::vector<fs::path> tail(stored.begin(), stored.end()), whole(wanted.begin(), wanted.end());
        while (!tail.empty() && tail.back().empty()) tail.pop_back();
        if (tail.empty() || tail.size() >= whole.size() ||
            !std::equal(tail.rbegin(), tail.rend(), whole.rbegin()))
            return elsewhere();
        for (std::size_t i = 0; i + tail.size() < whole.size(); ++i) roots.library /= whole[i];
    }
    return file_guard::prove_artifact(roots, *row, file_guard::Act::Overwrite);
}

// The copy, proven, with its place as the catalog stores it (what the rewrite's intent records).
struct ProvenCopy {
    file_guard::Proven file;
    std::string stored;
};

// `bytes` in place of the proven copy. The rewrite first records its intent (the copy's place
// and a fresh token, committed), so that the temporary file it then creates exclusively under
// the staging name `own_file::staging_path(copy, token)` is known as its own: a kill before
// the rename leaves only that file, which the next launch removes, and nothing else beside
// the copy is ever taken for it. The temporary is forced to disk and judged by `proven`,
// then renamed over the copy while the copy's name still leads to the file proven. The row's
// length and fingerprint change in the same step, with the intent's end: they are written
// first and kept only once the rename is done, so the row never names other bytes than the
// file holds. On any failure the temporary file and the intent are gone and the copy and its
// row untouched.
bool replace_copy(catalog::Connection& conn, int64_t photo_id, const ProvenCopy& copy,
                  const std::vector<uint8_t>& bytes, const std::function<bool(const fs::path&)>& proven,
                  const std::optional<std::string>& fp) {
    auto temp = own_file::RecordedTemporary::record(conn, kRewriteKind, copy.file.path(), copy.stored);
    if (!temp) {
        std::fprintf(stderr, "the details of %s were not refreshed: %s\n", copy.file.path().c_str(), temp.error().c_str());
        return false;
    }
    const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!temp->write(view) || !proven(temp->path())) return false;
    const std::string written_hash = platform::blake3_hex(std::span<const uint8_t>(bytes.data(), bytes.size()));
    // The details the new bytes carry, recorded with the rewrite: a launch after a kill between
    // the rename and the row's write records them with the bytes it finds there.
    if (!temp->finish_with(kDetailsStep, core::Json{{"photo", photo_id}, {"fp", fp ? core::Json(*fp) : core::Json()}}))
        return false;
    reached(RewriteStep::Written);

    // The savepoint ends (kept or rolled back) before the temporary settles outside it.
    const bool replaced = [&] {
        auto unit = catalog::Savepoint::begin(conn);
        if (!unit) return false;
        auto st = conn.prepare("UPDATE artifacts SET bytes=?1, xmp_fp=?2, content_hash=?4 WHERE photo_id=?3 AND tier='full'");
        if (!st) return false;
        st->bind(1, static_cast<int64_t>(bytes.size())).bind(2, fp).bind(3, photo_id).bind(4, written_hash);
        if (!st->run() || conn.changes() != 1) return false;
        if (!temp->complete()) return false;
        // The rename goes by name: the name must still lead to the file proven.
        if (!copy.file.still_the_same()) return false;
        if (!temp->replace_target()) return false;
        if (!unit->release()) {
            // The new bytes stand: the row follows them again rather than name the old ones.
            if (auto again = conn.prepare("UPDATE artifacts SET bytes=?1, xmp_fp=?2, content_hash=?4 WHERE photo_id=?3 AND tier='full'")) {
                again->bind(1, static_cast<int64_t>(bytes.size())).bind(2, fp).bind(3, photo_id).bind(4, written_hash);
                (void)again->run();
            }
            (void)temp->complete();
        }
        return true;
    }();
    temp->settle();
    return replaced;
}

// The copy, proven; a refusal is said on the error stream (the caller only learns false).
std::optional<ProvenCopy> proven_copy(catalog::Connection& conn, int64_t photo_id, const fs::path& copy_path) {
    std::string stored;
    auto copy = prove_copy(conn, photo_id, copy_path, stored);
    if (!copy) {
        std::fprintf(stderr, "%s\n", copy.error().sentence.c_str());
        return std::nullopt;
    }
    return ProvenCopy{std::move(*copy), std::move(stored)};
}

// A camera JPEG its RAW adopted, while the user can still undo the adoption, keeps the bytes
// the camera wrote: that undo brings it back as the photo it was, and nothing but those bytes
// is that photo. Its packet is put in once the undo is no longer on offer (the packet is then
// out of date, and the next refresh of the photo's details, or the backfill, writes it).
bool kept_for_undo(catalog::Connection& conn, int64_t photo_id, const ProvenCopy& copy,
                   const std::vector<uint8_t>& bytes) {
    const auto adopted = journal::adopted_bytes_on_offer(conn, photo_id);
    if (adopted.empty()) return false;
    const std::string now = platform::blake3_hex(std::span<const uint8_t>(bytes.data(), bytes.size()));
    if (std::ranges::find(adopted, now) == adopted.end()) return false;
    std::fprintf(stderr, "the details of %s wait: it is still the camera JPEG an undo can bring back as it was\n",
                 copy.file.path().c_str());
    return true;
}

// A camera JPEG its RAW adopted is the camera's own file, and no other copy of it is left once
// that adoption can no longer be undone: a packet the camera wrote into it (a phone's account of
// the motion video or gain map stored after its picture, the camera's own rating) would be lost
// to ours, which replaces every packet the file has. Such a copy keeps its bytes for good; the
// details stay in the catalog. One that carries no packet, or only the one this program put in
// (its row records that packet's fingerprint), takes ours, and every byte the camera wrote
// stays around it.
bool keeps_camera_packet(catalog::Connection& conn, int64_t photo_id, const ProvenCopy& copy,
                         const std::vector<uint8_t>& bytes) {
    if (!fullcopy::is_camera_jpeg_row(copy.stored) || stored_fingerprint(conn, photo_id)) return false;
    if (!extract_jpeg_xmp(bytes)) return false;
    std::fprintf(stderr, "the details of %s are not written into it: it is the camera's own JPEG, whose XMP packet they would replace\n",
                 copy.file.path().c_str());
    return true;
}

// Every value was cleared: a packet this program embedded earlier would keep showing the old
// values to other programs, so it is taken out. A copy that never took one is not touched.
bool clear_packet(catalog::Connection& conn, int64_t photo_id, const fs::path& copy_path) {
    if (!stored_fingerprint(conn, photo_id)) return false;
    auto copy = proven_copy(conn, photo_id, copy_path);
    if (!copy) return false;
    const auto old_bytes = copy->file.read_whole();
    if (!old_bytes || kept_for_undo(conn, photo_id, *copy, *old_bytes)) return false;
    const auto stripped = strip_xmp_jpeg(*old_bytes);
    if (!stripped) return false;
    return replace_copy(
        conn, photo_id, *copy, *stripped,
        [&](const fs::path& temp) { return same_picture(temp, *old_bytes) && !extract_jpeg_xmp(*stripped); },
        std::nullopt);
}

}  // namespace

void register_rewrite_recovery() {
    move_intent::register_launch_reversal(std::string(kRewriteKind));
    // A rewrite that landed before a kill: the copy's row names the details its bytes carry.
    move_intent::register_in_place_step(
        std::string(kDetailsStep), [](catalog::Connection& conn, const move_intent::Intent&, const core::Json& v) -> Status {
            auto st = conn.prepare("UPDATE artifacts SET xmp_fp=?1 WHERE photo_id=?2 AND tier='full'");
            if (!st) return fail(std::move(st.error()));
            const auto fp = v.find("fp");
            if (fp != v.end() && fp->is_string()) st->bind(1, fp->get<std::string>());
            else st->bind_null(1);
            st->bind(2, v.value("photo", int64_t{0}));
            return st->run();
        });
    // The other in-place rewriters' temporaries are repaired at the same launch.
    own_file::register_temporary_recovery();
}

void observe_rewrite_steps(std::function<void(RewriteStep)> observer) { step_observer() = std::move(observer); }

bool embed_xmp(catalog::Connection& conn, int64_t photo_id, const fs::path& copy_path) {
    const auto fields = xmp_fields_for_photo(conn, photo_id);
    if (!fields) return false;
    if (nothing_to_embed(*fields)) return clear_packet(conn, photo_id, copy_path);

    const std::string fp = xmp_fingerprint(*fields);
    if (stored_fingerprint(conn, photo_id) == fp) return true;

    auto copy = proven_copy(conn, photo_id, copy_path);
    if (!copy) return false;
    const auto old_bytes = copy->file.read_whole();
    if (!old_bytes || kept_for_undo(conn, photo_id, *copy, *old_bytes) ||
        keeps_camera_packet(conn, photo_id, *copy, *old_bytes))
        return false;
    const XmpFieldSet clamped = clamp_fields(*fields);
    const auto spliced = splice_xmp_jpeg(*old_bytes, build_xmp_packet(clamped));
    if (!spliced) return false;

    return replace_copy(
        conn, photo_id, *copy, *spliced,
        [&](const fs::path& temp) {
            if (!same_picture(temp, *old_bytes)) return false;
            const auto packet = extract_jpeg_xmp(*spliced);
            return packet && reads_back(*packet, clamped);
        },
        fp);
}

}  // namespace fullcopy_xmp
