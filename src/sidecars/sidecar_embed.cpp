#include "sidecars/sidecar_embed.h"

#include <exiv2/exiv2.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <unordered_map>

#include "core/filekinds.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/utf8.h"
#include "fullcopy/fullcopy_xmp.h"
#include "fullcopy/jpeg_xmp.h"
#include "metadata/embed.h"
#include "metadata/exif.h"
#include "library/row_write.h"
#include "jobs/gate.h"
#include "jobs/untracked.h"
#include "ledger/ledger.h"
#include "library/file_guard.h"
#include "library/move_intent.h"
#include "library/file_acts.h"
#include "library/own_file.h"
#include "metadata/xmp.h"
#include "metadata/xmp_summary.h"
#include "origmeta/packet_splice.h"
#include "library/protected_copy.h"
#include "platform/digest.h"
#include "platform/durable.h"
#include "settings/settings.h"
#include "sidecars/sidecar_analysis.h"
#include "sidecars/sidecar_full.h"
#include "sidecars/sidecar_tables.h"
#include "sidecars/sidecars.h"

namespace fs = std::filesystem;

namespace sidecars {

namespace {

using Bytes = std::vector<uint8_t>;

struct Candidate {
    int64_t photo_id = 0;
    std::string sidecar_path;
    std::string target_rel;
    std::string fp;
};

enum class Outcome { Embedded, Already, Raw, Format, Missing, Failed };

struct PhotoResult {
    Outcome outcome = Outcome::Failed;
    std::string error;
    int64_t before_bytes = 0;
};

// The first backup a run made of a photo: a second sidecar of the same photo in the same
// run must never replace it with bytes the run itself already changed.
struct RunBackup {
    fs::path path;
    std::string before_hash;
    int64_t before_bytes = 0;
};

// The launch step of an embed whose new bytes landed before a kill: what `record_embedded` writes.
constexpr std::string_view kEmbeddedStep = "sidecar_embed.embedded";

// What an embed records once the copy holds the sidecar's values, from the values it keeps with
// its rewrite: the undo's row (which puts the backup back only while the copy still holds
// `after_hash`), the copy's row, the bytes the photo's file holds and the photo's history.
Status record_embedded(catalog::Connection& conn, const core::Json& v, int64_t after_bytes, const std::string& after_hash) {
    const int64_t photo_id = v.value("photo", int64_t{0});
    const std::string target_rel = v.value("rel", std::string());
    const std::string sidecar_path = v.value("sidecar", std::string());
    auto st = conn.prepare("INSERT OR REPLACE INTO sidecar_embed( photo_id, run_id, rel_path, backup_path, "
                           "before_hash, before_bytes, after_bytes, after_hash, fp, state, at) VALUES "
                           "(?1,?2,?3,?4,?5,?6,?7,?8,?9,'embedded',datetime('now','localtime'))");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, photo_id).bind(2, v.value("run", int64_t{0})).bind(3, target_rel).bind(4, v.value("backup", std::string()));
    st->bind(5, v.value("before_hash", std::string())).bind(6, v.value("before_bytes", int64_t{0}));
    st->bind(7, after_bytes).bind(8, after_hash).bind(9, v.value("fp", std::string()));
    if (auto done = st->run(); !done) return done;
    library::put_artifact(conn, photo_id, "original_copy", target_rel, after_bytes);
    // The photo keeps its import hash; the bytes it holds now are recorded beside it.
    if (auto done = file_guard::record_content(conn, photo_id, after_hash, static_cast<uint64_t>(after_bytes)); !done)
        return done;
    ledger::PhotoEvent event;
    event.photo_id = photo_id;
    event.kind = ledger::PhotoEventKind::Copied;
    if (!sidecar_path.empty()) event.from_path = sidecar_path;
    if (!target_rel.empty()) event.to_path = target_rel;
    event.reason = "moved this photo's sidecar metadata into Orrerium's own copy of it";
    ledger::record_photo_event(conn, event);
    return {};
}

std::optional<Bytes> read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    Bytes out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return out;
}


// The extension as written, or "jpg" when there is none or it is not text.
std::string written_extension(const fs::path& file) {
    const std::string name = file.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 >= name.size()) return "jpg";
    std::string ext = name.substr(dot + 1);
    return core::utf8_valid(ext) ? ext : "jpg";
}

std::string_view as_text(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// EXIF tags the photo lacks, set from the sidecar; the new bytes, or the same bytes when
// the photo already had every tag the sidecar could give. The JPEG's own XMP packet is
// written back as it was read, never re-encoded.
Result<Bytes> add_exif(const Bytes& bytes, const xmp::ParsedXmp& read, const xmp::XmpSummary& summary) {
    metadata::exif_library_ready();
    try {
        auto image = Exiv2::ImageFactory::open(bytes.data(), static_cast<long>(bytes.size()));
        if (!image.get()) return fail(std::string("writing EXIF failed: not a picture the EXIF writer knows"));
        image->readMetadata();
        Exiv2::ExifData& ed = image->exifData();
        auto lacks = [&ed](const char* key) { return ed.findKey(Exiv2::ExifKey(key)) == ed.end(); };
        bool set = false;
        auto put = [&](const char* key, const std::optional<std::string>& value) {
            if (value && lacks(key)) {
                ed[key] = *value;
                set = true;
            }
        };
        put("Exif.Image.ImageDescription", read.description);
        put("Exif.Image.Artist", read.creator);
        put("Exif.Image.Copyright", read.rights);
        if (read.date_created && read.date_created->text.find(' ') != std::string::npos &&
            lacks("Exif.Photo.DateTimeOriginal")) {
            ed["Exif.Photo.DateTimeOriginal"] = metadata::exif_date_text(read.date_created->text);
            set = true;
        }
        if (summary.gps_lat && summary.gps_lon &&
            (lacks("Exif.GPSInfo.GPSLatitude") || lacks("Exif.GPSInfo.GPSLongitude"))) {
            auto dms = [](double v) {
                const auto d = metadata::to_dms(v);
                auto clamp = [](int64_t x) { return static_cast<uint32_t>(std::clamp<int64_t>(x, 0, 4294967295LL)); };
                Exiv2::URationalValue out;
                out.value_.push_back({clamp(d.degrees), 1});
                out.value_.push_back({clamp(d.minutes), 1});
                out.value_.push_back({clamp(d.milliseconds), 1000});
                return out;
            };
            ed["Exif.GPSInfo.GPSLatitudeRef"] = *summary.gps_lat >= 0 ? "N" : "S";
            ed["Exif.GPSInfo.GPSLatitude"] = dms(*summary.gps_lat);
            ed["Exif.GPSInfo.GPSLongitudeRef"] = *summary.gps_lon >= 0 ? "E" : "W";
            ed["Exif.GPSInfo.GPSLongitude"] = dms(*summary.gps_lon);
            set = true;
        }
        if (!set) return bytes;
        image->writeXmpFromPacket(true);
        image->writeMetadata();
        Exiv2::BasicIo& io = image->io();
        io.seek(0, Exiv2::BasicIo::beg);
        const long size = io.size();
        Exiv2::DataBuf buf = io.read(size);
        if (buf.size_ != size) return fail(std::string("writing EXIF failed: the rewritten bytes could not be read"));
        return Bytes(buf.pData_, buf.pData_ + buf.size_);
    } catch (const std::exception& e) {
        return fail(std::string("writing EXIF failed: ") + e.what());
    } catch (...) {
        return fail(std::string("writing EXIF failed: the EXIF writer failed"));
    }
}

// What the sidecar gives for XMP: a rating of 1 or more, label, keywords, title,
// caption, creator, rights.
fullcopy_xmp::XmpFieldSet xmp_fields(const xmp::ParsedXmp& read) {
    fullcopy_xmp::XmpFieldSet f;
    if (read.rating && *read.rating >= 1) f.rating = read.rating;
    f.label = read.label;
    f.keywords = fullcopy_xmp::keyword_list(read.keywords);
    f.title = read.title;
    f.description = read.description;
    f.creator = read.creator;
    f.rights = read.rights;
    return f;
}

bool holds_nothing(const fullcopy_xmp::XmpFieldSet& f) {
    return !f.rating && f.keywords.empty() && !f.label && !f.title && !f.description && !f.creator && !f.rights;
}

// The properties of `f` that `packet` does not state yet, ready to be spliced in.
origmeta::XmpAdditions missing_from(std::string_view packet, const fullcopy_xmp::XmpFieldSet& f) {
    origmeta::XmpAdditions add;
    auto attribute = [&](const char* prefix, const char* qname, const std::optional<std::string>& value) {
        if (!value || sidecar_full::packet_has_property(packet, qname)) return;
        add.add_namespace(prefix, std::string(sidecar_full::namespace_uri(prefix)));
        add.attributes.emplace_back(qname, fullcopy_xmp::xml_escape(*value));
    };
    auto element = [&](const char* qname, const sidecar_full::PropertyEntry& entry) {
        if (sidecar_full::packet_has_property(packet, qname)) return;
        add.add_namespace(entry.prefix, entry.uri);
        add.elements += entry.content;
    };
    attribute("xmp", "xmp:Rating", f.rating ? std::optional(std::to_string(*f.rating)) : std::nullopt);
    attribute("xmp", "xmp:Label", f.label);
    if (!f.keywords.empty()) element("dc:subject", sidecar_full::bag_property("dc", "subject", f.keywords));
    if (f.title) element("dc:title", sidecar_full::alt_property("dc", "title", *f.title));
    if (f.description) element("dc:description", sidecar_full::alt_property("dc", "description", *f.description));
    if (f.creator) element("dc:creator", sidecar_full::seq_property("dc", "creator", *f.creator));
    if (f.rights) element("dc:rights", sidecar_full::alt_property("dc", "rights", *f.rights));
    return add;
}

PhotoResult fail_photo(std::string sentence) { return {Outcome::Failed, std::move(sentence), 0}; }

// The backup an earlier run made of this photo that its undo has not used yet, while the photo
// still holds what that run left in it (`holds`): the photo keeps one row, which this run takes
// over, so the bytes from before the earlier run stay within the undo's reach instead of a
// backup of the earlier run's own result. None when there is no such row, when the photo was
// changed since (that undo would keep the change), or when the backup is not in the embed's own
// backups folder or no longer holds what it saved.
std::optional<RunBackup> earlier_backup(catalog::Connection& conn, const fs::path& root, int64_t photo_id,
                                        const std::string& holds) {
    auto st = conn.prepare("SELECT backup_path, before_hash, before_bytes, after_hash FROM sidecar_embed "
                           "WHERE photo_id=?1 AND state='embedded'");
    if (!st) return std::nullopt;
    st->bind(1, photo_id);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    RunBackup out{fs::path(st->column_text(0)), st->column_text(1), st->column_int(2)};
    if (st->column_text(3) != holds || out.before_hash.size() != 64 || out.path.empty()) return std::nullopt;
    const fs::path own = (root / ".orrerium" / "sidecar-backups").lexically_normal();
    if (out.path.lexically_normal().parent_path().parent_path() != own) return std::nullopt;
    const auto kept = read_all(out.path);
    if (!kept || platform::blake3_hex(*kept) != out.before_hash) return std::nullopt;
    return out;
}

PhotoResult embed_one(catalog::Connection& conn, const fs::path& root, int64_t run_id, const Candidate& c,
                      std::unordered_map<int64_t, RunBackup>& backups) {
    const auto target = library_file(root, core::trim_white_space(c.target_rel));
    if (!target) return fail_photo("that path lies outside the library folder \u2014 refused");
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(*target, ec))) return {Outcome::Missing, {}, 0};
    const std::string ext = core::lower_extension(target->filename());
    if (ext != "jpg" && ext != "jpe" && ext != "jpeg")
        return {core::is_raw_extension(core::lower_extension(*target)) ? Outcome::Raw : Outcome::Format, {}, 0};
    if (auto refusal = library::refuse_inside_protected_copy(*target)) return fail_photo(*refusal);

    std::string source;
    if (auto st = conn.prepare("SELECT COALESCE(source_path,'') FROM photos WHERE id=?1")) {
        st->bind(1, c.photo_id);
        if (auto row = st->step(); row && *row) source = st->column_text(0);
    }
    if (!source.empty() && core::normalize_path(source) == core::normalize_path(*target))
        return fail_photo("that path is the file you imported FROM, not Orrerium's own copy \u2014 refused");

    const auto text = read_sidecar_text(c.sidecar_path);
    if (!text) return fail_photo("the sidecar could not be read");
    // What goes into the photo is what the scan graded and offered: a side file changed since
    // (edited, or another file put at its name) is not written into the photo.
    if (sidecar_fingerprint(*text) != c.fp)
        return fail_photo("the sidecar changed after the sidecar scan read it, so nothing was changed. Scan the "
                          "sidecars again.");
    const xmp::ParsedXmp read = xmp::parse_packet(*text);
    const xmp::XmpSummary summary = xmp::summarize_packet(*text);

    // What is rewritten is the photo's own file, proven to hold the bytes the catalog records
    // for it, and read from the very file proven.
    auto proven = file_guard::prove_photo(conn, file_guard::Roots::library_only(root), c.photo_id,
                                          file_guard::Act::Paint);
    if (!proven) return fail_photo(std::move(proven.error().sentence));
    if (proven->path().lexically_normal() != target->lexically_normal())
        return fail_photo("this photo is no longer where the sidecar scan found it, so nothing was changed. Scan the "
                          "sidecars again.");
    const auto old_bytes = proven->read_whole();
    if (!old_bytes) return fail_photo(std::move(old_bytes.error().sentence));
    const auto picture = jpeg_scan_fingerprint(*old_bytes);
    if (!picture) return fail_photo("this file is not a JPEG Orrerium can read");

    auto with_exif = add_exif(*old_bytes, read, summary);
    if (!with_exif) return fail_photo(with_exif.error());
    const bool exif_changed = *with_exif != *old_bytes;

    // The packet the file ends with: its own packet, byte for byte, with only the missing
    // properties added; a new packet only when it had none.
    const fullcopy_xmp::XmpFieldSet fields = xmp_fields(read);
    const auto own_packet = fullcopy_xmp::extract_jpeg_xmp(*old_bytes);
    std::optional<std::string> packet;
    if (own_packet) {
        std::optional<std::string> extended;
        if (!holds_nothing(fields)) extended = origmeta::add_to_description(*own_packet, missing_from(*own_packet, fields));
        if (extended) packet = std::move(extended);
        else if (exif_changed) packet = *own_packet;  // the EXIF writer must not have altered it
    } else if (!holds_nothing(fields)) {
        packet = fullcopy_xmp::build_xmp_packet(fields);
    }
    Bytes new_bytes = std::move(*with_exif);
    if (packet) {
        auto spliced = fullcopy_xmp::splice_xmp_jpeg(new_bytes, *packet);
        if (!spliced) return fail_photo("this JPEG's segments could not be rewritten");
        new_bytes = std::move(*spliced);
    }
    if (new_bytes == *old_bytes) return {Outcome::Already, {}, 0};

    const auto new_picture = jpeg_scan_fingerprint(new_bytes);
    if (!new_picture || *new_picture != *picture)
        return fail_photo("the picture data would have changed \u2014 refused, your file is untouched");
    if (packet) {
        auto again = fullcopy_xmp::splice_xmp_jpeg(new_bytes, *packet);
        if (!again || *again != new_bytes) return fail_photo("the metadata did not land where it was expected");
        const auto landed = fullcopy_xmp::extract_jpeg_xmp(new_bytes);
        if (!landed || *landed != *packet) return fail_photo("the metadata did not land where it was expected");
    }

    // Recorded before it exists, created under a name only this rewrite uses: a kill before
    // the rename leaves a temporary the next launch removes, and no file beside the photo is
    // ever taken for it.
    auto staged = own_file::RecordedTemporary::record(conn, own_file::kRewriteTemporaryKind, *target,
                                                      core::trim_white_space(c.target_rel));
    if (!staged) return fail_photo("the staged copy could not be recorded: " + staged.error());
    if (auto written = staged->write(as_text(new_bytes)); !written) return fail_photo("the staged copy could not be finished");
    if (!metadata::exif_readable(staged->path()))
        return fail_photo("the result was not readable \u2014 kept your file exactly as it was");

    const std::string before_hash = platform::blake3_hex(*old_bytes);
    const int64_t before_bytes = static_cast<int64_t>(old_bytes->size());
    RunBackup backup;
    bool fresh_backup = false;
    // The folder a backup made now was written in; only that backup is ever taken away again.
    file_acts::RecordFolder backup_folder;
    const auto drop_fresh_backup = [&] {
        if (fresh_backup && backup_folder.held()) (void)backup_folder.remove_file(backup.path.filename().string());
    };
    if (auto it = backups.find(c.photo_id); it != backups.end() && it->second.before_hash.size() == 64) {
        backup = it->second;
    } else if (auto earlier = earlier_backup(conn, root, c.photo_id, before_hash)) {
        backup = std::move(*earlier);
    } else {
        const fs::path folder = root / ".orrerium" / "sidecar-backups" / std::to_string(run_id);
        // The run's backup folder, held open: no link on the way below the library is followed.
        auto held = file_acts::own_record_folder(root, fs::path(".orrerium") / "sidecar-backups" / std::to_string(run_id),
                                                 /*make=*/true);
        if (!held) return fail_photo("could not make room for the undo backup");
        backup_folder = std::move(*held);
        // A file already under the backup's name (an earlier run's backup of the same id, or
        // anything else) is never written over: the backup takes the next free name.
        backup = {fs::path(), before_hash, before_bytes};
        for (int n = 1; n <= 100 && backup.path.empty(); ++n) {
            const fs::path candidate =
                folder / (std::to_string(c.photo_id) + (n == 1 ? std::string() : "-" + std::to_string(n)) + "." +
                          written_extension(*target));
            auto token = own_file::new_token();
            if (!token) return fail_photo("the undo backup could not be written");
            auto placed = own_file::write_owned(candidate, *token, as_text(*old_bytes),
                                                [](const own_file::Identity&) -> Status { return {}; });
            if (placed) backup.path = candidate;
            else if (placed.error().kind != own_file::PlaceFailure::Taken)
                return fail_photo("the undo backup could not be written");
        }
        if (backup.path.empty()) return fail_photo("the undo backup could not be written");
        (void)backup_folder.sync();
        const auto back = read_all(backup.path);
        if (!back || platform::blake3_hex(*back) != before_hash) {
            (void)backup_folder.remove_file(backup.path.filename().string());
            return fail_photo("the undo backup did not verify \u2014 nothing was changed");
        }
        fresh_backup = true;
    }

    // What follows the rename, recorded with the rewrite: a launch after a kill between the
    // rename and these writes makes them too, so the undo still finds its backup.
    const core::Json embedded{{"photo", c.photo_id},
                              {"run", run_id},
                              {"rel", c.target_rel},
                              {"backup", core::utf8_lossy(backup.path.string())},
                              {"before_hash", backup.before_hash},
                              {"before_bytes", backup.before_bytes},
                              {"fp", c.fp},
                              {"sidecar", c.sidecar_path}};
    if (auto noted = staged->finish_with(kEmbeddedStep, embedded); !noted) {
        drop_fresh_backup();
        return fail_photo("the staged copy could not be recorded: " + noted.error());
    }
    // The rename goes through the folder the file was proven in, and only while its name still
    // leads to the file proven.
    if (auto same = proven->still_the_same(); !same) {
        drop_fresh_backup();
        return fail_photo(std::move(same.error().sentence));
    }
    if (auto moved = staged->replace_proven(*proven); !moved) {
        drop_fresh_backup();
        return fail_photo("the finished file could not be put into place: " + moved.error());
    }
    if (fresh_backup) backups[c.photo_id] = backup;

    // What the file holds now: the undo puts the backup back only while it still holds this.
    const std::string after_hash = platform::blake3_hex(new_bytes);
    // The rows and the end of the rewrite's record land as one, so a launch never makes them twice;
    // when they cannot be written, the record stays for the next launch to make them.
    {
        auto tx = catalog::Transaction::begin(conn);
        Status followed = tx ? Status{} : Status(fail(tx.error()));
        if (followed) followed = record_embedded(conn, embedded, static_cast<int64_t>(new_bytes.size()), after_hash);
        if (followed) followed = staged->complete();
        if (followed) followed = tx->commit();
        if (!followed) {
            staged->leave_for_launch();
            return {Outcome::Failed,
                    "the file holds the sidecar's values, but the catalog could not follow (" + followed.error() +
                        "); Orrerium records it, with its undo backup, when it next starts",
                    0};
        }
    }
    return {Outcome::Embedded, {}, fresh_backup ? before_bytes : 0};
}

}  // namespace

void register_landed_embeds() {
    move_intent::register_in_place_step(
        std::string(kEmbeddedStep), [](catalog::Connection& conn, const move_intent::Intent& i, const core::Json& v) {
            return record_embedded(conn, v, static_cast<int64_t>(i.size), i.content_hash);
        });
}

void to_json(core::Json& j, const SidecarEmbedProgress& p) {
    j = core::Json::object();
    j["phase"] = p.phase;
    j["current"] = p.current;
    j["run_id"] = p.run_id;
    j["embedded"] = p.embedded;
    j["already"] = p.already;
    j["skipped_raw"] = p.skipped_raw;
    j["skipped_format"] = p.skipped_format;
    j["missing"] = p.missing;
    j["failed"] = p.failed;
    j["backup_bytes"] = p.backup_bytes;
    j["errors"] = p.errors;
    j["error_count"] = p.error_count;
    j["stopped_early"] = p.stopped_early;
}

std::string backup_room_refusal(int64_t backup_bytes, int64_t free_bytes) {
    return "Undo backups for this need about " + size_text(backup_bytes) + " and that drive has " +
           size_text(free_bytes) + " free. Nothing was changed.";
}

EmbedEnd run_embed(catalog::Connection& conn, const fs::path& root, int64_t run_id, const core::SharedFlag& stop,
                   const core::SharedFlag& pause, const ReportFn& report, const PhaseFn& phase_started) {
    SidecarEmbedProgress rec;
    rec.run_id = run_id;
    phase_started("preparing");
    auto failed = [&](std::string line) {
        rec.phase = "failed";
        add_failure_line(rec.errors, rec.error_count, std::move(line));
        return EmbedEnd{"failed", rec};
    };
    if (auto made = create_sidecar_tables(conn); !made)
        return failed("Orrerium could not prepare its sidecar journal: " + made.error());

    std::vector<Candidate> candidates;
    {
        auto st = conn.prepare(
            "SELECT s.photo_id, s.sidecar_path, s.target_rel, s.fp FROM sidecar_scan s LEFT JOIN sidecar_embed e "
            "ON e.photo_id = s.photo_id AND e.state IN ('embedded','kept') AND e.fp = s.fp "
            "WHERE s.state='ready' AND e.photo_id IS NULL ORDER BY s.photo_id");
        if (!st) return failed(st.error());
        for (;;) {
            auto row = st->step();
            if (!row) return failed(row.error());
            if (!*row) break;
            candidates.push_back({st->column_int(0), st->column_text(1), st->column_text(2), st->column_text(3)});
        }
    }

    rec.phase = "embedding";
    std::unordered_map<int64_t, RunBackup> backups;
    const uint64_t n = candidates.size();
    auto last_report = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < n; ++i) {
        const Candidate& c = candidates[i];
        if (i % 64 == 0 || std::chrono::steady_clock::now() - last_report >= std::chrono::milliseconds(200)) {
            rec.current = core::utf8_lossy(fs::path(c.target_rel).filename().string());
            report(i, n, core::Json(rec));
            last_report = std::chrono::steady_clock::now();
        }
        if (stop->load()) {
            rec.phase = "stopped";
            rec.stopped_early = true;
            return {"stopped", rec};
        }
        if (pause->load()) {
            rec.phase = "paused";
            return {"paused", rec};
        }
        const PhotoResult r = embed_one(conn, root, run_id, c, backups);
        switch (r.outcome) {
            case Outcome::Embedded:
                ++rec.embedded;
                rec.backup_bytes += r.before_bytes;
                break;
            case Outcome::Already: ++rec.already; break;
            case Outcome::Raw: ++rec.skipped_raw; break;
            case Outcome::Format: ++rec.skipped_format; break;
            case Outcome::Missing: ++rec.missing; break;
            case Outcome::Failed:
                ++rec.failed;
                add_failure_line(rec.errors, rec.error_count, c.target_rel + ": " + r.error);
                break;
        }
    }
    rec.phase = "done";
    rec.current.clear();
    report(n, n, core::Json(rec));
    return {"done", rec};
}

Result<int64_t> start_embed(const command::State& state) {
    auto lib = open_sidecar_library(state);
    if (!lib) return fail(lib.error());
    const SidecarAnalysis analysis = analyze_scan(lib->conn, lib->root);
    if (analysis.ready == 0) return fail(kNothingToMoveIn);
    const auto settings = state.settings_copy();
    if (auto floor = jobs::check_disk_floor(settings.governor, lib->root); !floor) return fail(floor.error());
    if (!analysis.fits) return fail(backup_room_refusal(analysis.backup_bytes, analysis.free_bytes));
    int64_t run_id = 1;
    if (auto v = lib->conn.query_int("SELECT COALESCE(MAX(run_id),0) + 1 FROM sidecar_embed"); v && *v) run_id = **v;
    const fs::path root = lib->root;
    lib->conn = catalog::Connection();

    jobs::UntrackedStart start;
    start.kind = "sidecar_embed";
    start.what = "Moving sidecar metadata into your photos";
    start.page = "Protected copy";
    start.stall_note = "Still working \u2014 Orrerium has not heard from this step recently.";
    start.settings = settings;
    start.library_root = root;
    start.body = [root, run_id](catalog::Connection& conn, const core::SharedFlag& stop, const core::SharedFlag& pause,
                                jobs::ProgressReporter& progress) {
        const EmbedEnd end = run_embed(
            conn, root, run_id, stop, pause,
            [&](uint64_t done, uint64_t total, const core::Json& detail) { progress.report(done, total, detail); },
            [&](const std::string& phase) { progress.phase_started(phase); });
        return jobs::UntrackedOutcome{end.end == "stopped" ? "cancelled" : end.end, core::Json(end.record)};
    };
    return jobs::start_untracked_job(state, std::move(start));
}

}  // namespace sidecars
