#include "pairs/pairs.h"

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <array>
#include <system_error>

#include "catalog/catalog.h"
#include "catalog/photo_rows.h"
#include "catalog/shared.h"
#include "core/filekinds.h"
#include "core/text.h"
#include "core/utf8.h"
#include "fullcopy/fullcopy.h"
#include "fullcopy/embed.h"
#include "fullcopy/jpeg_name.h"
#include "fullcopy/make.h"
#include "fullcopy/pool.h"
#include "fullcopy/render.h"
#include "imaging/decode.h"
#include "imaging/derivatives.h"
#include "fullcopy/camera_jpeg.h"
#include "library/act_owner.h"
#include "library/derived_copies.h"
#include "library/file_acts.h"
#include "library/file_guard.h"
#include "library/folders.h"
#include "library/move_intent.h"
#include "library/own_file.h"
#include "metadata/side_files.h"
#include "imaging/pictures.h"
#include "library/placing.h"
#include "library/proven_read.h"
#include "library/transfer.h"
#include "imaging/quality_tier.h"
#include "library/row_write.h"
#include "metadata/xmp_sidecar.h"
#include "ledger/ledger.h"
#include "metamerge/metamerge.h"
#include "settings/folders.h"
#include "settings/settings.h"
#include "sorting/organize.h"
#include "journal/journal.h"

namespace pairs {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 70> kEditors = {
    "lightroom",     "photoshop",        "camera raw",     "adobe",          "bridge",         "capture one",
    "captureone",    "phase one",        "dxo",            "photolab",       "on1",            "luminar",
    "skylum",        "aurora hdr",       "rawtherapee",    "darktable",      "silkypix",       "aftershot",
    "acdsee",        "zoner",            "lightzone",      "digikam",        "photo raw",      "affinity",
    "gimp",          "krita",            "topaz",          "gigapixel",      "denoise",        "sharpen ai",
    "corel",         "paintshop",        "photopaint",     "pixelmator",     "photomatix",     "helicon",
    "exposure x",    "alien skin",       "nik collection", "photolemur",     "portraitpro",    "portrait pro",
    "photoworks",    "photodirector",    "cyberlink",      "movavi",         "fotor",          "befunky",
    "polarr",        "photoscape",       "photopea",       "paint.net",      "photoflare",     "photoinstrument",
    "inpixio",       "picsart",          "snapseed",       "vsco",           "facetune",       "canva",
    "picasa",        "irfanview",        "xnview",         "faststone",      "microsoft photos",
    "windows photo editor", "photos app", "photo editor",  "image editor",   "retouch",
};

bool side_is_raw(const PairSide& side) { return imaging::is_raw_side({side.original_name, side.raw_linked}); }

// The sidecar beside the RAW's proven file: the first of its names where an ordinary file
// stands decides, its creator tool read from the bytes read there once.
RawSidecar sidecar_beside(const file_guard::Proven& raw_file) {
    RawSidecar out;
    for (const auto& candidate : metadata::sidecar_candidates(fs::path(raw_file.name()))) {
        auto side = proven_read::read_beside(raw_file, candidate.filename().string(), metadata::kMaxSidecarBytes);
        if (!side || !side->ordinary) continue;
        out.present = true;
        if (!side->bytes) return out;
        if (const auto fields = metadata::parse_sidecar_bytes(*side->bytes); fields.creator_tool) {
            const auto trimmed = core::trim_white_space(*fields.creator_tool);
            if (!trimmed.empty()) out.creator_tool = std::string(trimmed);
        }
        return out;
    }
    return out;
}

// The rows of the JPEG that goes, whatever becomes of it: every row that names it (its derived
// copies, album memberships, tags, verdicts, ...), so that none is left pointing at a photo that
// is gone; the archived duplicates matched to it are matched to `duplicates_to` (its RAW) when
// given. The undo snapshot of the JPEG brings them back.
Status remove_jpeg_rows(catalog::Connection& conn, int64_t jpeg_id, std::optional<int64_t> duplicates_to) {
    if (duplicates_to) {
        auto st = conn.prepare("UPDATE duplicates SET matched_photo_id=?2 WHERE matched_photo_id=?1");
        if (!st) return fail(fmt::format("photo row {}: {}", jpeg_id, st.error()));
        if (auto ran = st->bind(1, jpeg_id).bind(2, *duplicates_to).run(); !ran)
            return fail(fmt::format("photo row {}: {}", jpeg_id, ran.error()));
    }
    if (auto removed = catalog::remove_photo_rows(conn, jpeg_id); !removed)
        return fail(fmt::format("photo row {}: {}", jpeg_id, removed.error()));
    return {};
}

std::string not_found(int64_t id, std::string_view error) { return fmt::format("photo {} not found: {}", id, error); }

// Whether an undo entry is still the one the user can undo (or is being written): only then
// does a step finished late add its items to it.
bool entry_on_offer(catalog::Connection& conn, int64_t entry) {
    auto st = conn.prepare("SELECT COUNT(*) FROM undo_journal WHERE id=?1 AND state IN ('open','restorable')");
    if (!st) return false;
    st->bind(1, entry);
    auto row = st->step();
    return row && *row && st->column_int(0) > 0;
}

// The record of a JPEG's move into the archive beside its RAW. The catalog's side of it is
// the duplicates row with the photo's removal (and the undo item), never the photo row following
// the file: so the intent names no photo, and its finisher writes the very rows the run would
// have written (`write_archive_rows`).
constexpr char kArchiveKind[] = "pair_archive";

// The rows an archive beside the RAW writes once the JPEG's file is in the archive, as one unit
// inside the caller's transaction: the duplicates row describing the file the archive holds, the
// undo entry's item that brings the JPEG back as the photo it was (with every row that named
// it), the photo's rows removed, the counter and the ledger's event. The same writes finish an
// archive a kill cut short between the file and its rows, at the next launch.
struct ArchiveRows {
    int64_t jpeg_id = 0;
    int64_t raw_id = 0;
    std::string file_hash;  // the bytes the archive holds (proven before the move)
    int64_t file_size = 0;
    std::string archive_path;
    std::optional<int64_t> undo_entry;
};

Status write_archive_rows(catalog::Connection& conn, const ArchiveRows& a) {
    std::string hash, name, source_path, rel;
    std::optional<int64_t> batch;
    {
        auto st = conn.prepare(
            "SELECT COALESCE(hash,''), COALESCE(original_name,''), COALESCE(source_path,''), COALESCE(rel_path,''), "
            "batch_id FROM photos WHERE id=?1");
        if (!st) return fail(not_found(a.jpeg_id, st.error()));
        st->bind(1, a.jpeg_id);
        auto row = st->step();
        if (!row) return fail(not_found(a.jpeg_id, row.error()));
        if (!*row) return fail(not_found(a.jpeg_id, "no such photo"));
        hash = st->column_text(0);
        name = st->column_text(1);
        source_path = st->column_text(2);
        rel = st->column_text(3);
        batch = st->column_opt_int(4);
    }
    {
        auto st = conn.prepare(
            "INSERT INTO duplicates(hash, size, original_name, source_path, archive_path, matched_photo_id, batch_id, "
            "raw_linked) VALUES (?1,?2,?3,?4,?5,?6,?7,0)");
        Status inserted = st ? Status{} : Status(fail(st.error()));
        if (st) {
            // The row describes the file the archive holds: the bytes proven before the move,
            // which are not the import's when the JPEG's details were written into it since.
            st->bind(1, a.file_hash).bind(2, a.file_size).bind(3, name).bind(4, source_path);
            st->bind(5, a.archive_path);
            st->bind(6, a.raw_id).bind(7, batch);
            inserted = st->run();
        }
        if (!inserted) return fail(fmt::format("archive record failed: {}", inserted.error()));
    }
    // The undo item lands with the rows it brings back: the photo as it stood, with every row
    // that named it, in place of the duplicates row just written.
    if (a.undo_entry) {
        const int64_t duplicate_id = conn.last_insert_rowid();
        auto photo = journal::snapshot_photo(conn, a.jpeg_id);
        const bool journalled =
            photo && journal::RowSnapshot::serialize(
                         conn, *a.undo_entry,
                         journal::RowSnapshot{journal::RowSnapshot::PairArchived{std::move(*photo), a.raw_id,
                                                                                 duplicate_id, a.archive_path}});
        if (!journalled)
            return fail(fmt::format("{} was left as it is: Orrerium could not record how to undo its archiving", name));
    }
    if (auto deleted = remove_jpeg_rows(conn, a.jpeg_id, std::nullopt); !deleted) return deleted;
    (void)library::bump_counter(conn, "duplicates_ever_removed", 1);
    ledger::PhotoEvent ev;
    ev.kind = ledger::PhotoEventKind::Moved;
    ev.photo_id = a.jpeg_id;
    if (!hash.empty()) ev.hash = hash;
    if (!rel.empty()) ev.from_path = rel;
    ev.to_path = a.archive_path;
    ev.reason = kArchivedBesideRaw;
    ev.batch_id = batch;
    ledger::record_photo_event(conn, ev);
    return {};
}

std::function<void()>& set_aside_observer() {
    static std::function<void()> observer;
    return observer;
}

std::function<void()>& journalled_observer() {
    static std::function<void()> observer;
    return observer;
}

// The adopted JPEG's thumbnail and derived copies as its rows record them (their place, length
// and the hash their writer recorded): only those are the program's to send away with it.
Result<std::vector<file_guard::ArtifactRow>> derived_copies_of(catalog::Connection& conn, int64_t jpeg_id) {
    auto st = conn.prepare(
        "SELECT tier, COALESCE(rel_path,''), COALESCE(bytes,0), content_hash FROM artifacts WHERE photo_id=?1 AND "
        "tier <> 'original_copy' ORDER BY id");
    if (!st) return fail(st.error());
    st->bind(1, jpeg_id);
    std::vector<file_guard::ArtifactRow> copies;
    for (;;) {
        auto row = st->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        file_guard::ArtifactRow a{jpeg_id, st->column_text(0), st->column_text(1), st->column_int(2), st->column_opt_text(3)};
        if (!core::trim_white_space(a.rel_path).empty()) copies.push_back(std::move(a));
    }
    return copies;
}

core::Json copies_json(const std::vector<file_guard::ArtifactRow>& copies) {
    core::Json out = core::Json::array();
    for (const auto& c : copies)
        out.push_back(core::Json{{"tier", c.tier}, {"rel_path", c.rel_path}, {"bytes", c.bytes},
                                 {"content_hash", c.content_hash ? core::Json(*c.content_hash) : core::Json()}});
    return out;
}

std::vector<file_guard::ArtifactRow> copies_from_json(int64_t jpeg_id, const core::Json& list) {
    std::vector<file_guard::ArtifactRow> out;
    if (!list.is_array()) return out;
    for (const auto& c : list) {
        if (!c.is_object() || !c.contains("rel_path") || !c["rel_path"].is_string() || !c.contains("bytes") ||
            !c["bytes"].is_number_integer())
            continue;
        file_guard::ArtifactRow a{jpeg_id, c.value("tier", std::string()), c["rel_path"].get<std::string>(),
                                  c["bytes"].get<int64_t>(), std::nullopt};
        if (c.contains("content_hash") && c["content_hash"].is_string()) a.content_hash = c["content_hash"].get<std::string>();
        out.push_back(std::move(a));
    }
    return out;
}

// The thumbnail and derived copies of a JPEG that went (adopted or archived), once its row is
// gone: a copy the catalog still accounts for stays (another row names it, or it bears the
// cache name of a content a row still holds, as an archived JPEG's own thumbnail does); any
// other, such as one given a name of its own because another program's file took the plain
// one, would be named by nothing. Each copy its rows recorded goes to the Trash
// once proven by that record (its place reached without a link, its length and recorded hash,
// and still that very file right before it goes), journalled first so that an undo brings it
// back; an item whose file did not go is taken out of the journal again. Whatever else stands
// at a cache's name (another program's file, a copy no row recorded) is never taken for it. The same runs again
// at launch for an adoption a kill cut short (its record says which copies), so an undo item
// an earlier try wrote for a file that is still there is replaced, never left promising it.
void retire_derived_copies(catalog::Connection& conn, const file_guard::Roots& roots, const fs::path& library_root,
                           const std::vector<file_guard::ArtifactRow>& copies, const std::string& hash,
                           std::optional<int64_t> undo_entry, const TrashSender& send, AdoptionOutcome& out) {
    if (!send) return;
    for (const auto& copy : copies) {
        const fs::path place = library_root / std::string(core::trim_white_space(copy.rel_path));
        const std::string shown = core::utf8_lossy(place.string());
        const auto left = [&](std::string_view why) {
            out.notes.push_back(fmt::format("{} was left where it is: {}", shown, why));
        };
        // A copy the catalog still accounts for (another row names it, or it bears the cache
        // name of a content a row still holds) stays for that row.
        auto accounted = library::derived_copy_accounted_for(conn, library_root, copy.rel_path, hash);
        if (!accounted) {
            left(accounted.error());
            continue;
        }
        if (*accounted) continue;
        auto proven = file_guard::prove_artifact(roots, copy, file_guard::Act::Recycle);
        if (!proven) {
            if (proven.error().kind != file_guard::Refusal::Kind::Missing) left(proven.error().what);
            continue;
        }
        std::optional<int64_t> item;
        if (undo_entry) {
            // The file is still here: whatever an earlier try recorded of its going is not so.
            if (auto stale = conn.prepare("DELETE FROM undo_items WHERE journal_id=?1 AND file_real_path=?2 AND "
                                          "json_extract(row_json,'$.kind')='plain_file'"))
                (void)stale->bind(1, *undo_entry).bind(2, place.string()).run();
            if (!journal::journal_plain_file(conn, *undo_entry, place, static_cast<int64_t>(proven->size()), std::nullopt,
                                             proven->hash())) {
                left("its undo record could not be written");
                continue;
            }
            item = conn.last_insert_rowid();
        }
        if (journalled_observer()) journalled_observer()();
        const auto forget_item = [&] {
            if (!item) return;
            if (auto drop = conn.prepare("DELETE FROM undo_items WHERE id=?1")) (void)drop->bind(1, *item).run();
        };
        if (auto same = proven->still_the_same(); !same) {
            forget_item();
            left(same.error().what);
            continue;
        }
        if (auto sent = send(*proven); !sent) {
            forget_item();
            left(fmt::format("the Trash refused it ({})", sent.error()));
            continue;
        }
        ++out.derived_recycled;
    }
}

// The record of the second step (the JPEG's copies to the Trash once its row is gone), begun
// before the first, so that a kill between the two leaves what the next launch finishes;
// none when there is nothing to send or the caller's transaction answers for the act.
Result<std::optional<int64_t>> begin_retiring(catalog::Connection& conn, int64_t jpeg_id, const std::string& rel,
                                              const std::string& jpeg_hash,
                                              const std::vector<file_guard::ArtifactRow>& copies,
                                              std::optional<int64_t> undo_entry, const TrashSender& send) {
    if (!send || copies.empty() || conn.in_transaction()) return std::optional<int64_t>();
    move_intent::Intent i;
    i.kind = kRetireCopiesKind;
    i.from_path = rel;
    i.to_path = copies.front().rel_path;
    // The copies go to the Trash of the program that began the act, where its undo looks for
    // them: its data home is kept so that only that program's launch finishes the sending.
    i.payload = core::Json{{"jpeg_id", jpeg_id}, {"hash", jpeg_hash}, {"copies", copies_json(copies)},
                           {"undo_entry", undo_entry ? core::Json(*undo_entry) : core::Json()},
                           {"data_home", act_owner::own_data_home()}};
    if (auto begun = move_intent::begin(conn, i); !begun) return fail(std::move(begun.error()));
    return std::optional<int64_t>(i.id);
}

}  // namespace

std::optional<PairSide> load_pair_side(catalog::Connection& conn, const fs::path& library_root, int64_t photo_id) {
    auto st = conn.prepare(
        "SELECT original_name, size, width, height, raw_linked, software, COALESCE(rel_path,''), "
        "COALESCE(original_abs_path,'') FROM photos WHERE id=?1");
    if (!st) return std::nullopt;
    st->bind(1, photo_id);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    const auto is = [&](int col, std::initializer_list<int> types) {
        return std::ranges::find(types, st->column_type(col)) != types.end();
    };
    if (!is(0, {SQLITE_TEXT}) || !is(1, {SQLITE_INTEGER}) || !is(2, {SQLITE_INTEGER, SQLITE_NULL}) ||
        !is(3, {SQLITE_INTEGER, SQLITE_NULL}) || !is(4, {SQLITE_INTEGER}) || !is(5, {SQLITE_TEXT, SQLITE_NULL}) ||
        !is(6, {SQLITE_TEXT}) || !is(7, {SQLITE_TEXT}))
        return std::nullopt;
    PairSide side;
    side.photo_id = photo_id;
    side.original_name = st->column_text(0);
    side.size = st->column_int(1);
    side.width = st->column_opt_int(2);
    side.height = st->column_opt_int(3);
    side.raw_linked = st->column_int(4) != 0;
    side.software = st->column_opt_text(5);
    const std::string rel = st->column_text(6);
    if (side.raw_linked)
        side.path = st->column_text(7);
    else if (!rel.empty())
        side.path = core::utf8_lossy((library_root / rel).string());
    return side;
}

bool names_image_editor(std::optional<std::string_view> text) {
    if (!text || text->empty()) return false;
    const std::string lower = core::ascii_lower(*text);
    return std::ranges::any_of(kEditors, [&](std::string_view name) { return lower.find(name) != std::string::npos; });
}

namespace {

// Why a RAW whose file did not prove cannot be ranked: the guard's words for what differs.
std::string unproven_raw(std::string_view what) {
    return fmt::format("the RAW's file is not the one its row records ({}), so Orrerium did not read its sensor size "
                       "to tell a full-quality camera JPEG from a small preview",
                       what);
}

}  // namespace

SensorOf library_sensor(catalog::Connection& conn, const file_guard::Roots& roots) {
    return [&conn, roots](const PairSide& raw) -> Result<SensorSize> {
        auto source = proven_read::photo_source(conn, roots, raw.photo_id);
        if (!source) return fail(source.error());
        // What the EXIF says becomes the pair's verdict, acted on: only the photo's own bytes,
        // read once and held, are asked; a link or another file at its place answers nothing.
        auto held = proven_read::read(*source, file_guard::Act::Examine);
        if (!held) return fail(unproven_raw(held.error().what));
        return imaging::exif_pixel_dimensions(held->path());
    };
}

Result<SensorSize> found_sensor(const fs::path& path, uint64_t size, std::string_view hash) {
    auto proven = file_guard::prove_found(path, size, hash, file_guard::Act::Examine);
    if (!proven) return fail(unproven_raw(proven.error().what));
    auto held = proven_read::hold(*proven);
    if (!held) return fail(unproven_raw(held.error().what));
    return imaging::exif_pixel_dimensions(held->path());
}

SidecarOf library_sidecar(catalog::Connection& conn, const file_guard::Roots& roots) {
    return [&conn, roots](const PairSide& raw) -> RawSidecar {
        // What the sidecar says decides whether the JPEG is an edit: it is looked for only
        // beside the RAW's own file, proven, in the folder the proof holds.
        auto proven = file_guard::prove_photo(conn, roots, raw.photo_id, file_guard::Act::Examine);
        if (!proven) return {};
        return sidecar_beside(*proven);
    };
}

RawSidecar found_sidecar(const fs::path& path, uint64_t size, std::string_view hash) {
    auto proven = file_guard::prove_found(path, size, hash, file_guard::Act::Examine);
    if (!proven) return {};
    return sidecar_beside(*proven);
}

PairVerdict classify_pair(const PairSide& a, const PairSide& b, const SensorOf& sensor_of, const SidecarOf& sidecar_of) {
    const bool a_raw = side_is_raw(a), b_raw = side_is_raw(b);
    if (a_raw == b_raw) return {PairVerdict::Kind::Unrankable, kNotAPair, false};
    const PairSide& raw = a_raw ? a : b;
    const PairSide& jpeg = a_raw ? b : a;
    const auto edited = [](const char* why) { return PairVerdict{PairVerdict::Kind::Edited, why, false}; };

    const RawSidecar sidecar = sidecar_of ? sidecar_of(raw) : RawSidecar{};
    const bool tool_is_editor = sidecar.creator_tool && names_image_editor(*sidecar.creator_tool);
    if (jpeg.software) {
        if (names_image_editor(*jpeg.software) || tool_is_editor) return edited(kEditorNamed);
        if (sidecar.present && core::trim_white_space(*jpeg.software).empty()) return edited(kSidecarUnexplained);
    } else {
        if (tool_is_editor) return edited(kEditorNamed);
        if (sidecar.present) return edited(kSidecarUnexplained);
    }

    const auto read = sensor_of(raw);
    if (!read) return {PairVerdict::Kind::Unrankable, read.error(), false};
    const SensorSize& sensor = *read;
    if (!sensor) return {PairVerdict::Kind::Unrankable, kNoSensorSize, false};
    if (!jpeg.width || !jpeg.height) return {PairVerdict::Kind::Unrankable, kJpegSizeUnread, false};
    if (*jpeg.width <= 0 || *jpeg.height <= 0) return {PairVerdict::Kind::Unrankable, kJpegSizeUnusable, false};

    constexpr int64_t kCap = 4294967295;
    const uint64_t sensor_edge = std::max(sensor->first, sensor->second);
    const uint64_t jpeg_edge =
        static_cast<uint64_t>(std::max(std::min(*jpeg.width, kCap), std::min(*jpeg.height, kCap)));
    const auto kind = jpeg_edge * 100 >= sensor_edge * 98 ? PairVerdict::Kind::FullSibling
                                                          : PairVerdict::Kind::SmallerPreview;
    return {kind, "", a_raw};
}

std::optional<PairMemberFile> member_file_path(catalog::Connection& conn, const fs::path& library_root,
                                               const settings::Settings& s, int64_t photo_id) {
    // The RAW's file is what its Quick-View Copy is rendered from and what an adopted JPEG is
    // filed beside: only the file its row means, by its bytes, is taken for it.
    auto proven = file_guard::prove_photo(conn, file_guard::Roots::of(library_root, s), photo_id,
                                          file_guard::Act::Render);
    if (!proven) return std::nullopt;
    auto st = conn.prepare("SELECT hash FROM photos WHERE id=?1");
    if (!st) return std::nullopt;
    st->bind(1, photo_id);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    PairMemberFile out;
    out.hash = st->column_text(0);
    out.path = proven->path();
    out.photo_id = photo_id;
    out.in_managed_folder = derivatives::is_in_raw_vault(out.path, s);
    return out;
}

void journal_pair_adoption(catalog::Connection& conn, int64_t entry, int64_t jpeg_id, int64_t raw_id,
                           std::string_view moved_to) {
    auto photo = journal::snapshot_photo(conn, jpeg_id);
    if (!photo) return;
    journal::RowSnapshot item;
    item.value = journal::RowSnapshot::PairAdoption{std::move(*photo), raw_id, std::string(moved_to)};
    (void)journal::RowSnapshot::serialize(conn, entry, item);
}

Result<AdoptionOutcome> adopt_jpeg_as_full_copy(catalog::Connection& conn, const fs::path& library_root,
                                                const settings::Settings& s, const PairMemberFile& raw, int64_t jpeg_id,
                                                std::optional<int64_t> undo_entry, const TrashSender& send) {
    std::string name, rel, jpeg_hash;
    bool linked = false;
    {
        auto st = conn.prepare(
            "SELECT original_name, COALESCE(rel_path,''), raw_linked, COALESCE(hash,'') FROM photos WHERE id=?1");
        if (!st) return fail(not_found(jpeg_id, st.error()));
        st->bind(1, jpeg_id);
        auto row = st->step();
        if (!row) return fail(not_found(jpeg_id, row.error()));
        if (!*row) return fail(not_found(jpeg_id, "no such photo"));
        name = st->column_text(0);
        rel = st->column_text(1);
        linked = st->column_int(2) != 0;
        jpeg_hash = st->column_text(3);
    }
    // Rule K0: a RAW is never absorbed into another photo.
    if (linked || decode::is_raw_extension(false, core::lower_after_last_dot(name)))
        return fail(fmt::format("{} is a RAW \u2014 it is never absorbed into another photo (rule K0)", name));
    if (core::trim_white_space(rel).empty()) return fail(fmt::format("{} has no library file to adopt", name));

    const fs::path source = library_root / rel;
    const auto destination = fullcopy::camera_jpeg_path(s, raw.hash, raw.in_managed_folder);
    if (!destination) return fail("no library folder is configured to keep full-quality copies in");
    if (!core::is_file_following_links(source))
        return fail(fmt::format("{} is not on disk at {}", name, core::utf8_lossy(source.string())));
    // The JPEG moves only while it is the file its row means (its length and content, no link
    // followed): anything else at its place is refused before any detail is merged.
    auto proven = file_guard::prove_photo(conn, file_guard::Roots::of(library_root, s), jpeg_id, file_guard::Act::Move);
    if (!proven) return fail(std::move(proven.error().sentence));
    // A file already at the camera JPEG's name is never replaced: refused before anything changes.
    const fullcopy::FullCopyOwner owner{raw.photo_id, raw.hash, raw.in_managed_folder};
    if (auto free = fullcopy::camera_jpeg_place_free(conn, s, owner); !free) return fail(std::move(free.error()));

    AdoptionOutcome out;
    if (auto fields = metamerge::read_target_fields(conn, jpeg_id)) {
        auto filled = metamerge::merge_fields(conn, raw.photo_id, *fields, undo_entry);
        if (filled) out.fields_merged = filled->size();
    }
    if (undo_entry)
        journal_pair_adoption(conn, *undo_entry, jpeg_id, raw.photo_id, core::utf8_lossy(destination->string()));

    // The JPEG's thumbnail and derived copies go once its row has gone: a second step, recorded
    // before the first, so that a kill between the two leaves what the next launch finishes
    // (the copies still there go, journalled with the entry) rather than copies no row names.
    auto copies = derived_copies_of(conn, jpeg_id);
    if (!copies)
        return fail(fmt::format("{} was left as it is: Orrerium could not read its derived copies ({})", name, copies.error()));
    auto begun = begin_retiring(conn, jpeg_id, rel, jpeg_hash, *copies, undo_entry, send);
    if (!begun)
        return fail(fmt::format("{} was left as it is: Orrerium could not record what goes with it ({})", name,
                                begun.error()));
    const std::optional<int64_t> retiring = *begun;
    const auto drop_record = [&] {
        if (retiring) (void)move_intent::reverse(conn, *retiring);
    };

    // The name still leads to the file proven: nothing was put in its place meanwhile.
    if (auto same = proven->still_the_same(); !same) {
        drop_record();
        return fail(std::move(same.error().sentence));
    }
    // The JPEG's photo row goes in the transaction that records its file as the RAW's copy.
    const auto rows = [&](catalog::Connection& c) -> Status { return remove_jpeg_rows(c, jpeg_id, raw.photo_id); };
    auto placed = fullcopy::place_camera_jpeg(conn, library_root, s, owner, source, rows);
    if (!placed) {
        drop_record();
        return fail(placed.error());
    }
    out.bytes = static_cast<int64_t>(placed->bytes.value_or(0));
    out.replaced_render = placed->superseded;
    retire_derived_copies(conn, file_guard::Roots::of(library_root, s), library_root, *copies, jpeg_hash, undo_entry,
                          send, out);
    if (retiring) (void)move_intent::complete(conn, *retiring);
    return out;
}

void observe_derived_copy_journalled(std::function<void()> observer) { journalled_observer() = std::move(observer); }

void register_retire_recovery(TrashSender send) {
    move_intent::register_launch_settler(
        kRetireCopiesKind,
        [send = std::move(send)](catalog::Connection& conn, const file_guard::Roots& roots,
                                 const move_intent::Intent& i) -> Status {
            const auto& p = i.payload;
            if (!p.contains("jpeg_id") || !p["jpeg_id"].is_number_integer() || !p.contains("copies") ||
                !p["copies"].is_array() || !p.contains("hash") || !p["hash"].is_string())
                return fail("its record does not say which JPEG's copies it concerns");
            const int64_t jpeg_id = p["jpeg_id"].get<int64_t>();
            // Another program's launch (another data home, another Trash) leaves the act, still
            // recorded, to the program whose undo names those copies.
            if (p.contains("data_home") && p["data_home"].is_string() &&
                !act_owner::is_own(p["data_home"].get<std::string>(), act_owner::own_data_home()))
                return fail(fmt::format("the derived copies of a JPEG adopted as a RAW's full-quality copy go to the "
                                        "Trash of the program that began it (its data is at {}): it sends them when it "
                                        "next opens this library",
                                        p["data_home"].get<std::string>()));
            // The JPEG's row still stands: the adoption never committed (its placement's own
            // record takes the file back), so nothing of it is to go.
            // Read and let go before the copies' rows are written (a read left open would have
            // the write refused at once by a moment's lock on the catalog).
            const auto standing = conn.query_int("SELECT COUNT(*) FROM photos WHERE id=?1", jpeg_id);
            if (!standing) return fail(standing.error());
            if (standing->value_or(0) > 0) return {};
            const auto copies = copies_from_json(jpeg_id, p["copies"]);
            std::optional<int64_t> entry;
            // Its undo entry, while it is still there to take the copies back with the JPEG.
            if (p.contains("undo_entry") && p["undo_entry"].is_number_integer() &&
                entry_on_offer(conn, p["undo_entry"].get<int64_t>()))
                entry = p["undo_entry"].get<int64_t>();
            AdoptionOutcome out;
            retire_derived_copies(conn, roots, roots.library, copies, p["hash"].get<std::string>(), entry, send, out);
            return {};
        });
}

void observe_copies_set_aside(std::function<void()> observer) { set_aside_observer() = std::move(observer); }

Status record_full_copy(catalog::Connection& conn, const fs::path& library_root, const settings::Settings& s,
                        const PairMemberFile& raw) {
    if (auto plan = fullcopy::plan_for_photo(conn, library_root, raw.photo_id); plan && *plan != 0)
        return fail(kCopyNotWanted);
    // The camera's own full-size JPEG, adopted earlier, already is the RAW's full-quality copy
    // and is the user's file: it is neither rendered over nor removed.
    const auto recorded = fullcopy::full_copy_path(conn, library_root, raw.photo_id);
    if (recorded && fullcopy::is_camera_jpeg_row(recorded->first) && core::is_plain_file(recorded->second)) return {};

    // Earlier copies are set aside, not removed, until the new one stands: a render that
    // fails puts them back, so the RAW never ends up with no copy at all. Only the copy the
    // RAW's row records is set aside, proven first, under a name recorded before it moves and
    // never over anything; a file at a copy's place that no row names is left as it is.
    const auto roots = file_guard::Roots::of(library_root, s);
    std::vector<fs::path> places;
    for (const auto& place : {derivatives::full_copy_path(s, raw.hash, raw.in_managed_folder),
                              derivatives::full_copy_path_with_ext(s, raw.hash, raw.in_managed_folder),
                              recorded ? std::optional<fs::path>(recorded->second) : std::nullopt})
        if (place && std::ranges::find(places, *place) == places.end()) places.push_back(*place);
    struct Held {
        fs::path place, aside;
        std::optional<move_intent::Intent> intent;
        file_guard::Proven file;
    };
    std::vector<Held> held;
    std::string stays;  // why a copy set aside could not come back
    const auto put_back = [&] {
        for (auto& h : held) {
            if (auto back = own_file::rename_into_place(h.aside, h.place); back) {
                if (h.intent) (void)move_intent::reverse(conn, h.intent->id);
            } else if (stays.empty()) {
                // The intent stays: the next launch brings the copy back when its place is free.
                stays = fmt::format(" (the earlier copy waits at {}: {})", core::utf8_lossy(h.aside.string()),
                                    back.error().message);
            }
        }
        held.clear();
    };
    const auto refuse = [&](std::string why) -> Status {
        put_back();
        return fail(why + stays);
    };
    for (const auto& place : places) {
        std::error_code ec;
        if (fs::symlink_status(place, ec).type() == fs::file_type::not_found) continue;
        const bool is_row = recorded && catalog::norm_path(core::path_text(place)) ==
                                            catalog::norm_path(core::path_text(recorded->second));
        if (!is_row)
            return refuse(fmt::format("Orrerium did not set aside {}: no record names it as this RAW's Quick-View Copy, "
                                      "so it was left as it is. Nothing was changed.",
                                      core::utf8_lossy(place.string())));
        auto row = file_guard::read_artifact(conn, raw.photo_id, "full");
        if (!row) return refuse(row.error());
        auto proven = file_guard::prove_artifact(roots, *row, file_guard::Act::Move);
        if (!proven) return refuse(std::move(proven.error().sentence));
        // The first free name beside the copy; a file already there is someone else's.
        fs::path aside;
        for (int n = 1; n <= 8 && aside.empty(); ++n) {
            fs::path candidate = place;
            candidate += n == 1 ? std::string(kSupersededSuffix) : fmt::format("{}-{}", kSupersededSuffix, n);
            if (fs::symlink_status(candidate, ec).type() == fs::file_type::not_found) aside = std::move(candidate);
        }
        if (aside.empty())
            return refuse(fmt::format("the earlier Quick-View Copy at {} could not be set aside: every name beside it "
                                      "is taken",
                                      core::utf8_lossy(place.string())));
        Held h{place, aside, std::nullopt, std::move(*proven)};
        if (!conn.in_transaction()) {
            move_intent::Intent i;
            i.kind = "full_copy_aside";
            i.from_path = library::rel_path_under(library_root, place);
            i.to_path = library::rel_path_under(library_root, aside);
            i.size = h.file.size();
            i.identity = h.file.moved_identity();
            // Its bytes too: once the new copy stands, only the very file set aside is removed.
            if (auto bytes = h.file.content_hash(); bytes) i.content_hash = *bytes;
            i.payload[move_intent::kReturnUnrowed] = true;
            if (auto begun = move_intent::begin(conn, i); !begun)
                return refuse(fmt::format("the earlier Quick-View Copy at {} could not be set aside: {}",
                                          core::utf8_lossy(place.string()), begun.error()));
            h.intent = std::move(i);
        }
        const auto drop_intent = [&] {
            if (h.intent) (void)move_intent::reverse(conn, h.intent->id);
        };
        if (auto same = h.file.still_the_same(); !same) {
            drop_intent();
            return refuse(std::move(same.error().sentence));
        }
        if (auto moved = own_file::rename_into_place(place, aside); !moved) {
            drop_intent();
            return refuse(fmt::format("the earlier Quick-View Copy at {} could not be set aside: {}",
                                      core::utf8_lossy(place.string()), moved.error().message));
        }
        held.push_back(std::move(h));
    }

    if (set_aside_observer() && !held.empty()) set_aside_observer()();
    const auto made = fullcopy::render_full_copy(s, raw.path, raw.hash, raw.in_managed_folder, raw.photo_id);
    if (made.kind != fullcopy::FullCopyResult::Kind::Made) {
        if (made.kind == fullcopy::FullCopyResult::Kind::Failed) return refuse(fullcopy::quick_view_note(made.failure));
        return refuse(kCopyDeferred);
    }
    // The new copy's row lands together with every set-aside's record turning into the record
    // of its removal: a kill before the removal below leaves a record the next launch finishes
    // (the set-aside copy goes, proven), never a copy that nothing names.
    {
        auto tx = catalog::Transaction::begin(conn);
        fullcopy::record_full_row(conn, library_root, raw.photo_id, made.made, s.full_copy_quality);
        for (const auto& h : held)
            if (h.intent)
                if (auto st = conn.prepare("UPDATE file_intents SET kind=?1 WHERE id=?2")) {
                    st->bind(1, std::string(kSupersededCopyKind)).bind(2, h.intent->id);
                    (void)st->run();
                }
        if (tx) (void)tx->commit();
    }
    if (fullcopy::is_jpeg_name(made.made.path.native())) (void)fullcopy_xmp::embed_xmp(conn, raw.photo_id, made.made.path);
    fullcopy::set_fullcopy_state(conn, raw.photo_id, fullcopy::kStatePresent);
    // The copies set aside go only while their new names still lead to the very files proven.
    for (const auto& h : held) {
        const int removed = file_acts::remove_unchanged(h.aside, h.file.moved_identity());
        if (removed != 0 && removed != ESTALE && removed != ENOENT) continue;  // the launch retries
        // Removed, or no longer the file set aside (then nothing of it is ours to remove).
        if (h.intent) (void)move_intent::complete(conn, h.intent->id);
    }
    return {};
}

void register_superseded_copy_recovery() {
    move_intent::register_launch_reversal(std::string(kSupersededCopyKind));
}

Result<int64_t> archive_jpeg_beside_raw(catalog::Connection& conn, const fs::path& library_root,
                                        const settings::Settings& s, int64_t jpeg_id, int64_t raw_id,
                                        const TrashSender& send, const ArchiveHooks& hooks,
                                        std::optional<int64_t> undo_entry) {
    std::string hash, name, rel;
    int64_t size = 0;
    bool linked = false;
    {
        auto st = conn.prepare(
            "SELECT COALESCE(hash,''), COALESCE(size,0), COALESCE(original_name,''), COALESCE(rel_path,''), raw_linked "
            "FROM photos WHERE id=?1");
        if (!st) return fail(not_found(jpeg_id, st.error()));
        st->bind(1, jpeg_id);
        auto row = st->step();
        if (!row) return fail(not_found(jpeg_id, row.error()));
        if (!*row) return fail(not_found(jpeg_id, "no such photo"));
        hash = st->column_text(0);
        size = st->column_int(1);
        name = st->column_text(2);
        rel = st->column_text(3);
        linked = st->column_int(4) != 0;
    }
    if (linked || decode::is_raw_extension(false, core::lower_after_last_dot(name)))
        return fail(fmt::format("{} is a RAW \u2014 it is never archived automatically (rule K0)", name));
    if (core::trim_white_space(rel).empty()) return fail(fmt::format("{} has no library file to archive", name));
    // The JPEG moves only while it is the file its row means (the guard proves its length and
    // content, never following a link); the move then goes by what was proven.
    const auto roots = file_guard::Roots::of(library_root, s);
    auto proven = file_guard::prove_photo(conn, roots, jpeg_id, file_guard::Act::Move);
    if (!proven) {
        if (proven.error().kind == file_guard::Refusal::Kind::Missing)
            return fail(fmt::format("{} is not on disk at {}", name,
                                    core::utf8_lossy((library_root / rel).lexically_normal().string())));
        return fail(std::move(proven.error().sentence));
    }
    const fs::path source = proven->path();
    const auto archive = settings::duplicates_archive_dir(s);
    if (!archive) return fail("no archive folder configured");
    // The archive folder is held as the folder the settings mean: one of the user's own that is
    // missing may be on a drive not connected now (nothing is filed into it, and it is not made
    // again where its path leads), and one that now leads into the library is not it. The JPEG
    // goes in through the folder held.
    auto archive_folder = library::hold_filing_folder(library_root, s, *archive);
    if (!archive_folder) return fail(std::move(archive_folder.error()));

    const std::string hash8 = hash.substr(0, std::min<std::size_t>(8, hash.size()));
    const auto dot = name.rfind('.');
    const std::string file_name = dot == std::string::npos
                                      ? fmt::format("{}_{}", name, hash8)
                                      : fmt::format("{}_{}.{}", name.substr(0, dot), hash8, name.substr(dot + 1));
    const std::string destination_name =
        organize::free_destination_name(archive_folder->path(), file_name).filename().string();
    const fs::path destination = archive_folder->path_of(destination_name);
    auto copies = derived_copies_of(conn, jpeg_id);
    if (!copies) return fail(fmt::format("{} was left as it is: Orrerium could not read its derived copies ({})", name,
                                         copies.error()));
    // Where the file goes is recorded before it moves (outside a caller's transaction, which
    // then answers for it), with what its rows need: a failure or a kill that leaves the file in
    // the archive without its rows written is completed by the next launch, which writes those
    // rows (the duplicates row, the undo item, the photo's removal) as this run would have.
    std::optional<move_intent::Intent> intent;
    if (!conn.in_transaction()) {
        move_intent::Intent i;
        i.kind = kArchiveKind;
        i.from_path = rel;
        i.to_path = library::rel_path_under(library_root, destination);
        i.content_hash = proven->hash();
        i.size = proven->size();
        i.payload = core::Json{{"jpeg_id", jpeg_id},
                               {"raw_id", raw_id},
                               {"archive_path", core::utf8_lossy(destination.string())},
                               {"undo_entry", undo_entry ? core::Json(*undo_entry) : core::Json()}};
        if (auto started = move_intent::begin(conn, i); !started)
            return fail(fmt::format("archive move failed: {}", started.error()));
        const own_file::Identity identity{static_cast<uint64_t>(proven->device()), static_cast<uint64_t>(proven->inode())};
        if (auto noted = move_intent::note_identity(conn, i.id, identity); noted) i.identity = identity;
        intent = std::move(i);
    }
    // The JPEG's thumbnail keeps its content's cache name and serves the archived copy; a copy
    // of it that only its row named goes once that row has gone, recorded before the first step
    // and after the move's record, so that the launch settles it once the move's rows are written.
    auto begun = begin_retiring(conn, jpeg_id, rel, hash, *copies, undo_entry, send);
    if (!begun) {
        if (intent) (void)move_intent::reverse(conn, intent->id);
        return fail(fmt::format("{} was left as it is: Orrerium could not record what goes with it ({})", name,
                                begun.error()));
    }
    const std::optional<int64_t> retiring = *begun;
    const auto drop_retiring = [&] {
        if (retiring) (void)move_intent::reverse(conn, *retiring);
    };
    // The name still leads to the file proven: nothing was put in its place meanwhile.
    if (auto same = proven->still_the_same(); !same) {
        if (intent) (void)move_intent::reverse(conn, intent->id);
        drop_retiring();
        return fail(std::move(same.error().sentence));
    }
    // A copy to another drive is made under the intent's token, and its identity replaces the
    // source's before it takes the archive name: a kill midway leaves only what the next
    // launch can tell as this move's own.
    const std::string token = intent ? intent->token : std::string();
    const auto note_copy = [&](const own_file::Identity& copy) -> Status {
        if (!intent) return {};
        if (auto noted = move_intent::note_identity(conn, intent->id, copy); !noted) return noted;
        intent->identity = copy;
        return {};
    };
    if (auto moved = library::place_file(source, *archive_folder, destination_name, token, note_copy); !moved) {
        if (intent) (void)move_intent::reverse(conn, intent->id);
        drop_retiring();
        return fail(fmt::format("archive move failed: {}", moved.error().message));
    }
    if (hooks.after_move) hooks.after_move();
    const std::string archive_path = core::utf8_lossy(destination.string());

    // The duplicates row that describes the file in the archive and the removal of its photo
    // row are one unit: both stay or neither. When the unit fails, the file goes back; when it
    // cannot, the recorded intent stays for the next launch.
    // The way back is recorded before anything is created at the JPEG's old place, with the
    // token a copy back from another drive is made under: a kill midway leaves only what the
    // next launch tells as this move's own. When it cannot be recorded, nothing is copied and
    // the archive move stays for the next launch to finish.
    const auto move_back = [&]() -> bool {
        if (!intent) return static_cast<bool>(library::place_file(destination, source));
        move_intent::Intent back;
        back.kind = "pair_archive_return";
        back.photo_id = jpeg_id;
        back.from_path = intent->to_path;
        back.to_path = rel;
        back.content_hash = intent->content_hash;
        back.size = intent->size;
        back.identity = intent->identity;  // a rename back keeps the file the archive holds
        if (!move_intent::begin(conn, back)) return false;
        const auto note_back = [&](const own_file::Identity& copy) { return move_intent::note_identity(conn, back.id, copy); };
        const bool returned = static_cast<bool>(library::place_file(destination, source, back.token, note_back));
        (void)move_intent::reverse(conn, back.id);
        return returned;
    };
    const auto put_back = [&](std::string error) -> Result<int64_t> {
        drop_retiring();  // the photo row stands: its copies stay with it
        if (move_back()) {
            if (intent) (void)move_intent::reverse(conn, intent->id);
            return fail(std::move(error));
        }
        return fail(fmt::format("{} (the JPEG is at {} and could not be moved back; Orrerium will finish recording "
                                "the move when it next starts)",
                                error, archive_path));
    };
    auto unit = library::begin_row(conn);
    if (!unit) return put_back(fmt::format("photo row {}: {}", jpeg_id, unit.error()));
    if (auto written = write_archive_rows(conn, ArchiveRows{jpeg_id, raw_id, proven->hash(),
                                                            static_cast<int64_t>(proven->size()), archive_path,
                                                            undo_entry});
        !written) {
        library::rollback_row(*unit);
        return put_back(std::move(written.error()));
    }
    if (intent) {
        if (auto completed = move_intent::complete(conn, intent->id); !completed) {
            library::rollback_row(*unit);
            return put_back(fmt::format("photo row {}: {}", jpeg_id, completed.error()));
        }
    }
    if (auto committed = library::commit_row(*unit); !committed) {
        library::rollback_row(*unit);
        return put_back(fmt::format("photo row {}: {}", jpeg_id, committed.error()));
    }
    // Within a caller's transaction nothing is sent: its rows could still be taken back.
    if (!conn.in_transaction()) {
        AdoptionOutcome retired;
        retire_derived_copies(conn, roots, library_root, *copies, hash, undo_entry, send, retired);
        for (const auto& note : retired.notes) std::fprintf(stderr, "%s\n", note.c_str());
    }
    if (retiring) (void)move_intent::complete(conn, *retiring);
    return size;
}

void register_archive_recovery() {
    move_intent::register_finisher(kArchiveKind, [](catalog::Connection& conn, const move_intent::Intent& i) -> Status {
        const auto& p = i.payload;
        // An older version's record names the photo and nothing more: its row follows the file
        // into the archive, as it did then.
        if (!p.contains("jpeg_id")) return {};
        if (!p["jpeg_id"].is_number_integer() || !p.contains("raw_id") || !p["raw_id"].is_number_integer() ||
            !p.contains("archive_path") || !p["archive_path"].is_string())
            return fail(std::string("its record does not say which JPEG went into the archive beside which RAW"));
        std::optional<int64_t> entry;
        if (p.contains("undo_entry") && p["undo_entry"].is_number_integer() &&
            entry_on_offer(conn, p["undo_entry"].get<int64_t>()))
            entry = p["undo_entry"].get<int64_t>();
        return write_archive_rows(conn, ArchiveRows{p["jpeg_id"].get<int64_t>(), p["raw_id"].get<int64_t>(),
                                                    i.content_hash, static_cast<int64_t>(i.size),
                                                    p["archive_path"].get<std::string>(), entry});
    });
}

void group_edited_pair(catalog::Connection& conn, int64_t raw_id, int64_t edited_id) {
    if (auto st = conn.prepare(
            "SELECT g.id FROM dup_groups g WHERE g.note='edited_derivative' AND g.resolved_at IS NULL "
            "AND EXISTS(SELECT 1 FROM dup_members m WHERE m.group_id=g.id AND m.photo_id=?1) "
            "AND EXISTS(SELECT 1 FROM dup_members m WHERE m.group_id=g.id AND m.photo_id=?2) ORDER BY g.id LIMIT 1")) {
        st->bind(1, raw_id).bind(2, edited_id);
        if (auto row = st->step(); row && *row) return;
    }
    if (!conn.exec("INSERT INTO dup_groups(kind, threshold, note) VALUES ('similar', 100, 'edited_derivative')"))
        return;
    const int64_t group = conn.last_insert_rowid();
    for (const int64_t id : {raw_id, edited_id}) {
        auto ins = conn.prepare(
            "INSERT INTO dup_members(group_id, photo_id, bytes, width, height, format, taken_at, source_path, "
            "likeness, is_raw_linked) SELECT ?1, id, size, width, height, '', taken_at, COALESCE(source_path,''), "
            "100, raw_linked FROM photos WHERE id=?2");
        if (!ins || !ins->bind(1, group).bind(2, id).run() || conn.changes() == 0) continue;
        auto name = conn.prepare("SELECT original_name FROM photos WHERE id=?1");
        if (!name) continue;
        name->bind(1, id);
        if (auto row = name->step(); !row || !*row) continue;
        if (auto fmt_st = conn.prepare("UPDATE dup_members SET format=?1 WHERE group_id=?2 AND photo_id=?3"))
            (void)fmt_st->bind(1, core::lower_after_last_dot(name->column_text(0))).bind(2, group).bind(3, id).run();
    }
    bool keep = false;
    if (auto st = conn.prepare("SELECT COUNT(*) FROM dup_members WHERE group_id=?1")) {
        st->bind(1, group);
        if (auto row = st->step(); row && *row) keep = st->column_int(0) >= 2;
    }
    if (!keep) {
        if (auto st = conn.prepare("DELETE FROM dup_members WHERE group_id=?1")) (void)st->bind(1, group).run();
        if (auto st = conn.prepare("DELETE FROM dup_groups WHERE id=?1")) (void)st->bind(1, group).run();
    }
}

}  // namespace pairs
