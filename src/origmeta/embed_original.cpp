#include "origmeta/embed_original.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exiv2/exiv2.hpp>
#include <fstream>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "core/json.h"
#include "core/text.h"
#include "core/utf8.h"
#include "fullcopy/jpeg_xmp.h"
#include "catalog/catalog.h"
#include "library/file_acts.h"
#include "library/file_guard.h"
#include "library/folders.h"
#include "library/own_file.h"
#include "metadata/embed.h"
#include "metadata/exif.h"
#include "metadata/xmp.h"
#include "origmeta/sidecar_write.h"
#include "origmeta/write_back.h"
#include "platform/digest.h"
#include "platform/durable.h"
#include "sidecars/sidecars.h"
#include "core/paths.h"

namespace fs = std::filesystem;

namespace origmeta {

namespace {

std::string_view as_text(std::span<const uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

Exiv2::URationalValue dms_value(double coordinate) {
    const auto dms = metadata::to_dms(coordinate);
    const auto clamp = [](int64_t v) {
        return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, std::numeric_limits<uint32_t>::max()));
    };
    Exiv2::URationalValue v;
    v.value_.push_back({clamp(dms.degrees), 1});
    v.value_.push_back({clamp(dms.minutes), 1});
    v.value_.push_back({clamp(dms.milliseconds), 1000});
    return v;
}

// Whether exiv2 reads an EXIF block from the bytes holding every tag that was written, the
// texts with the values given (an empty expectation only asks for the tag).
bool exif_block_reads(std::span<const uint8_t> bytes, const std::vector<std::pair<std::string, std::string>>& written) {
    metadata::exif_library_ready();
    try {
        auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(bytes.data()),
                                               static_cast<long>(bytes.size()));
        if (!image.get()) return false;
        image->readMetadata();
        const Exiv2::ExifData& ed = image->exifData();
        if (ed.empty()) return false;
        for (const auto& [key, value] : written) {
            const auto it = ed.findKey(Exiv2::ExifKey(key));
            if (it == ed.end()) return false;
            if (!value.empty() && it->toString() != value) return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}

std::optional<std::vector<std::string>> keyword_array(const std::optional<std::string>& json_text) {
    if (!json_text) return std::nullopt;
    try {
        const auto j = core::Json::parse(*json_text);
        if (!j.is_array()) return std::nullopt;
        std::vector<std::string> out;
        for (const auto& item : j) {
            if (!item.is_string()) return std::nullopt;
            out.push_back(item.get<std::string>());
        }
        return out;
    } catch (...) {
        return std::nullopt;
    }
}

// The bytes of the first EXIF APP1 segment of a JPEG whose header can be walked.
std::optional<fullcopy_xmp::JpegSegment> exif_segment(std::span<const uint8_t> bytes) {
    static constexpr std::string_view kExif{"Exif\0\0", 6};
    const auto header = fullcopy_xmp::jpeg_segments(bytes);
    if (!header) return std::nullopt;
    for (const auto& s : header->segments) {
        if (s.marker != 0xE1) continue;
        // Fill bytes belong to the segment: the payload starts after the last 0xFF, the marker and the length.
        std::size_t at = s.start;
        while (at < s.end && bytes[at] == 0xFF) ++at;
        at += 3;
        if (at + kExif.size() <= s.end && as_text(bytes.subspan(at, kExif.size())) == kExif) return s;
    }
    return std::nullopt;
}

// `original` with its EXIF segment replaced by the one of `written` (or, when it had none,
// the new one placed after the leading APP0 segments); none when either cannot be walked.
std::optional<Bytes> with_exif_segment_of(std::span<const uint8_t> original, std::span<const uint8_t> written) {
    const auto fresh = exif_segment(written);
    const auto header = fullcopy_xmp::jpeg_segments(original);
    if (!fresh || !header) return std::nullopt;
    const auto segment = written.subspan(fresh->start, fresh->end - fresh->start);
    std::size_t cut_from = 2, cut_to = 2;
    if (const auto old = exif_segment(original)) {
        cut_from = old->start;
        cut_to = old->end;
    } else {
        for (const auto& s : header->segments) {
            if (s.marker != 0xE0) break;
            cut_from = cut_to = s.end;
        }
    }
    Bytes out;
    out.reserve(original.size() + segment.size());
    out.insert(out.end(), original.begin(), original.begin() + static_cast<std::ptrdiff_t>(cut_from));
    out.insert(out.end(), segment.begin(), segment.end());
    out.insert(out.end(), original.begin() + static_cast<std::ptrdiff_t>(cut_to), original.end());
    return out;
}

}  // namespace

std::optional<Bytes> read_whole_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    Bytes out;
    char buf[1 << 16];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) out.insert(out.end(), buf, buf + in.gcount());
    if (in.bad()) return std::nullopt;
    return out;
}

xmp::CarriedFields fields_already_in_file(std::span<const uint8_t> file_bytes) {
    xmp::CarriedFields carried;
    if (file_bytes.empty()) return carried;
    metadata::exif_library_ready();
    try {
        auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(file_bytes.data()),
                                               static_cast<long>(file_bytes.size()));
        if (image.get()) {
            image->readMetadata();
            const Exiv2::ExifData& ed = image->exifData();
            const auto has = [&](const char* key) { return ed.findKey(Exiv2::ExifKey(key)) != ed.end(); };
            carried.description |= has("Exif.Image.ImageDescription");
            carried.artist |= has("Exif.Image.Artist");
            carried.copyright |= has("Exif.Image.Copyright");
            carried.taken_at |= has("Exif.Photo.DateTimeOriginal");
            carried.gps_lat |= has("Exif.GPSInfo.GPSLatitude") && has("Exif.GPSInfo.GPSLongitude");
        }
    } catch (...) {
        // An unreadable EXIF block carries nothing.
    }
    if (auto packet = fullcopy_xmp::extract_jpeg_xmp(file_bytes); packet && core::utf8_valid(*packet))
        xmp::carried_flags(*packet, carried);
    return carried;
}

fullcopy_xmp::XmpFieldSet packet_fields_for(const PhotoMetaFields& photo, const std::vector<std::string>& fields) {
    fullcopy_xmp::XmpFieldSet set;
    if (listed(fields, "rating")) set.rating = photo.rating;
    if (listed(fields, "label")) set.label = photo.label;
    if (listed(fields, "keywords")) set.keywords = photo.keywords;
    if (listed(fields, "title")) set.title = photo.title;
    if (listed(fields, "description")) set.description = photo.description;
    if (listed(fields, "artist")) set.creator = photo.artist;
    if (listed(fields, "copyright")) set.rights = photo.copyright;
    return set;
}

bool same_keywords(const std::vector<std::string>& a, const std::vector<std::string>& b) { return a == b; }

bool packet_reads_back(std::span<const uint8_t> jpeg, const PhotoMetaFields& photo,
                       const std::vector<std::string>& fields) {
    const auto packet = fullcopy_xmp::extract_jpeg_xmp(jpeg);
    if (!packet || !core::utf8_valid(*packet)) return false;
    const auto back = xmp::parse_packet(*packet);
    if (listed(fields, "rating") && photo.rating && back.rating != photo.rating) return false;
    if (listed(fields, "label") && photo.label && back.label != photo.label) return false;
    if (listed(fields, "title") && photo.title && back.title != photo.title) return false;
    if (listed(fields, "description") && photo.description && back.description != photo.description) return false;
    if (listed(fields, "keywords") && !photo.keywords.empty()) {
        const auto list = keyword_array(back.keywords);
        if (!list || !same_keywords(*list, photo.keywords)) return false;
    }
    return true;
}

namespace {

constexpr const char* kOwnPacketKept =
    "this JPEG already carries its own XMP packet, and Orrerium will not replace one \u2014 develop settings and "
    "edit history live there. The metadata went into the sidecar instead.";
constexpr const char* kNothingToAdd = "none of these fields could be added to this JPEG, so it was left as it was.";

// A capture date without a time of day: the file's date field needs both.
std::string undated_reason(std::string_view taken_at) {
    return fmt::format("the capture date \u201c{}\u201d has no time of day, and the date fields of a photo and of "
                       "its sidecar need one, so the date was not written.",
                       core::trim_white_space(taken_at));
}

}  // namespace

RewriteOutcome rewrite_jpeg_metadata(const fs::path& /*file*/, std::span<const uint8_t> bytes,
                                     const PhotoMetaFields& photo, const std::vector<std::string>& fields,
                                     const std::string& fingerprint) {
    const Bytes old_bytes(bytes.begin(), bytes.end());
    // The file's own packet, which nothing here may change by a byte.
    const auto own_packet = fullcopy_xmp::extract_jpeg_xmp(bytes);

    // The writer works on a copy in memory: no file beside the photo is made, so none a user
    // keeps there (or a link standing at some name) is ever written through or removed.
    bool exif_written = false;
    bool date_left_out = false;  // a capture date the file's date field cannot hold
    std::vector<std::pair<std::string, std::string>> written;  // (key, text) to read back
    std::optional<Bytes> staged;
    metadata::exif_library_ready();
    try {
        auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(old_bytes.data()),
                                               static_cast<long>(old_bytes.size()));
        if (!image.get()) throw std::runtime_error("not a picture the EXIF writer knows");
        // Read whole first: writing rewrites every metadata block, so one that did not read
        // would be lost from the file.
        image->readMetadata();
        Exiv2::ExifData& ed = image->exifData();
        if (listed(fields, "description") && photo.description) {
            ed["Exif.Image.ImageDescription"] = *photo.description;
            written.emplace_back("Exif.Image.ImageDescription", *photo.description);
        }
        if (listed(fields, "artist") && photo.artist) {
            ed["Exif.Image.Artist"] = *photo.artist;
            written.emplace_back("Exif.Image.Artist", *photo.artist);
        }
        if (listed(fields, "copyright") && photo.copyright) {
            ed["Exif.Image.Copyright"] = *photo.copyright;
            written.emplace_back("Exif.Image.Copyright", *photo.copyright);
        }
        if (listed(fields, "taken_at") && photo.taken_at) {
            const std::string date = metadata::exif_date_text(core::trim_white_space(*photo.taken_at));
            if (!date.empty()) {
                ed["Exif.Photo.DateTimeOriginal"] = date;
                written.emplace_back("Exif.Photo.DateTimeOriginal", date);
            } else {
                date_left_out = true;
            }
        }
        if (listed(fields, "gps_lat") && photo.location) {
            const auto [lat, lon] = *photo.location;
            ed["Exif.GPSInfo.GPSLatitudeRef"] = lat >= 0 ? "N" : "S";
            ed["Exif.GPSInfo.GPSLatitude"] = dms_value(lat);
            ed["Exif.GPSInfo.GPSLongitudeRef"] = lon >= 0 ? "E" : "W";
            ed["Exif.GPSInfo.GPSLongitude"] = dms_value(lon);
            written.emplace_back("Exif.GPSInfo.GPSLatitude", "");
            written.emplace_back("Exif.GPSInfo.GPSLongitude", "");
        }
        exif_written = !written.empty();
        if (exif_written) {
            // The packet goes out exactly as it was read, never re-serialised from exiv2's model.
            image->writeXmpFromPacket(true);
            image->writeMetadata();
            Exiv2::BasicIo& io = image->io();
            if (io.open() != 0) throw std::runtime_error("the rewritten copy could not be read back");
            Bytes back(io.size());
            const long read = back.empty() ? 0 : io.read(back.data(), static_cast<long>(back.size()));
            io.close();
            if (read != static_cast<long>(back.size())) throw std::runtime_error("the rewritten copy could not be read back");
            staged = std::move(back);
        }
    } catch (const std::exception& e) {
        return Refusal{std::string("writing EXIF failed: ") + e.what(), false};
    } catch (...) {
        return Refusal{"writing EXIF failed: the EXIF writer failed", false};
    }

    Bytes out = old_bytes;
    if (exif_written) {
        // Only the EXIF segment is taken from the writer's result; every other byte of the
        // file (its own XMP packet, profile, comments, other programs' segments) stays as it was.
        auto spliced = with_exif_segment_of(old_bytes, *staged);
        if (!spliced) return Refusal{"this JPEG's segments could not be rewritten", false};
        out = std::move(*spliced);
    }
    if (own_packet && fullcopy_xmp::extract_jpeg_xmp(out) != own_packet)
        return Refusal{"the metadata did not land where it was expected", false};

    bool packet_added = false;
    const auto set = packet_fields_for(photo, fields);
    const bool set_has_anything = set.rating || !set.keywords.empty() || set.label || set.title || set.description ||
                                  set.creator || set.rights;
    if (set_has_anything) {
        if (fullcopy_xmp::extract_jpeg_xmp(out)) {
            // The JPEG's own packet may hold another editor's develop settings and history.
            if (out == old_bytes) {
                std::string reason = kOwnPacketKept;
                if (date_left_out) reason += std::string(" ") + undated_reason(*photo.taken_at);
                return Unchanged{std::move(reason)};
            }
        } else {
            const std::string packet = fullcopy_xmp::build_xmp_packet(set);
            auto first = fullcopy_xmp::splice_xmp_jpeg(out, packet);
            if (!first) return Refusal{"this JPEG's segments could not be rewritten", false};
            auto second = fullcopy_xmp::splice_xmp_jpeg(*first, packet);
            if (!second || *second != *first) return Refusal{"the metadata did not land where it was expected", false};
            out = std::move(*first);
            packet_added = true;
        }
    }

    if (out == old_bytes)
        return Unchanged{date_left_out ? undated_reason(*photo.taken_at) : std::string(kNothingToAdd)};
    const auto after = sidecars::jpeg_scan_fingerprint(out);
    if (!after || *after != fingerprint)
        return Refusal{"the picture data would have changed \u2014 refused, your file is untouched", false};
    if (exif_written && !exif_block_reads(out, written))
        return Refusal{"the result's EXIF did not read back \u2014 kept your file exactly as it was", false};
    if (packet_added && !packet_reads_back(out, photo, fields))
        return Refusal{"the result's XMP did not read back \u2014 kept your file exactly as it was", false};
    return out;
}

std::string backup_extension(const fs::path& file) {
    const std::string name = file.filename().string();
    const auto dot = name.rfind('.');
    if (name == ".." || dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "bin";
    const std::string ext = name.substr(dot + 1);
    if (!core::utf8_valid(ext)) return "bin";
    return ext;
}

namespace {

// The folder of the program's own records `folder` names, below a `.orrerium` folder (the undo
// backups of a library or of a protected copy), held open, each name below that `.orrerium`
// opened without following a link and made when `make`.
Result<file_acts::RecordFolder> record_folder_of(const fs::path& folder, bool make) {
    return file_acts::own_record_folder_holding(folder, make);
}

}  // namespace

NewFile write_new_file(const fs::path& path, std::span<const uint8_t> bytes) {
    auto folder = record_folder_of(path.parent_path(), /*make=*/false);
    if (!folder) return NewFile::Failed;
    const std::string name = path.filename().string();
    const int fd = folder->create_new(name, O_WRONLY);
    if (fd < 0) return errno == EEXIST ? NewFile::Taken : NewFile::Failed;
    bool ok = true;
    std::span<const uint8_t> left = bytes;
    while (ok && !left.empty()) {
        const ssize_t n = ::write(fd, left.data(), left.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else left = left.subspan(static_cast<std::size_t>(n));
    }
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        // Only the file made here goes: the name was free when it was created.
        (void)folder->remove_file(name);
        return NewFile::Failed;
    }
    (void)folder->sync();
    return NewFile::Written;
}

std::optional<Refusal> make_undo_backup(catalog::Connection& conn, int64_t run_id, int64_t photo_id,
                                        std::string_view kind, const fs::path& file,
                                        std::span<const uint8_t> old_bytes, const fs::path& backup_root) {
    const fs::path folder = backup_root / std::to_string(run_id);
    auto held = record_folder_of(folder, /*make=*/true);
    if (!held) return Refusal{"could not make room for the undo backup", true};
    const std::string base = std::to_string(photo_id) + "." + std::string(kind);
    const std::string ext = "." + backup_extension(file);
    const std::string before_hash = platform::blake3_hex(old_bytes);
    // The row names the backup before the backup exists, so the undo can always find it; a
    // name something already holds is never written into, the next free one is taken.
    int64_t row = 0;
    const auto forget = [&] {
        if (auto del = conn.prepare("DELETE FROM original_meta_backups WHERE id=?1")) {
            del->bind(1, row);
            (void)del->run();
        }
    };
    for (int n = 1; n <= 1000; ++n) {
        const fs::path backup = folder / (base + (n == 1 ? std::string() : "-" + std::to_string(n)) + ext);
        const std::string shown = core::utf8_lossy(backup.string());
        if (row == 0) {
            auto st = conn.prepare(
                "INSERT INTO original_meta_backups(run_id, photo_id, kind, file_path, backup_path, before_hash, "
                "before_bytes) VALUES (?1,?2,?3,?4,?5,?6,?7)");
            if (st) {
                st->bind(1, run_id).bind(2, photo_id).bind(3, kind).bind(4, core::utf8_lossy(file.string()));
                st->bind(5, shown).bind(6, before_hash).bind(7, static_cast<int64_t>(old_bytes.size()));
                if (st->run()) row = conn.last_insert_rowid();
            }
            // A backup the undo cannot find protects nothing.
            if (row == 0) return Refusal{"the undo backup could not be recorded \u2014 nothing was changed", true};
        } else {
            auto st = conn.prepare("UPDATE original_meta_backups SET backup_path=?1 WHERE id=?2");
            bool renamed = false;
            if (st) {
                st->bind(1, shown).bind(2, row);
                renamed = static_cast<bool>(st->run());
            }
            if (!renamed) {
                forget();
                return Refusal{"the undo backup could not be recorded \u2014 nothing was changed", true};
            }
        }
        const NewFile made = write_new_file(backup, old_bytes);
        if (made == NewFile::Taken) continue;
        if (made == NewFile::Failed) {
            forget();
            return Refusal{"the undo backup could not be written", true};
        }
        const auto back = read_whole_file(backup);
        if (!back || platform::blake3_hex(*back) != before_hash) {
            forget();
            (void)held->remove_file(backup.filename().string());
            return Refusal{"the undo backup did not verify \u2014 nothing was changed", true};
        }
        return std::nullopt;
    }
    if (row != 0) forget();
    return Refusal{"the undo backup could not be written", true};
}

std::optional<Refusal> put_in_place(catalog::Connection& conn, const fs::path& file, std::span<const uint8_t> bytes,
                                    const file_guard::Proven* proven, const CatalogStep& follows,
                                    const std::function<Status(own_file::RecordedTemporary&)>& before_rename) {
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0 || ::access(file.c_str(), W_OK) != 0)
        return Refusal{"the file is locked or read-only, so it was left exactly as it was", true};
    // Recorded before it exists, created under a name only this write uses: a user's file or
    // a link beside the photo is never written through, and a kill before the rename leaves a
    // temporary the next launch removes by its record.
    auto tmp = own_file::RecordedTemporary::record(conn, own_file::kRewriteTemporaryKind, file,
                                                   core::utf8_lossy(file.string()));
    if (!tmp) return Refusal{"the finished file could not be staged", true};
    // The staged file takes the place of the user's file, so it keeps the file's permissions.
    // Exactly, not narrowed by the process's umask; forced to disk.
    if (!tmp->write(as_text(bytes), st.st_mode & 07777, /*exact_mode=*/true))
        return Refusal{"the finished file could not be staged", true};
    const auto back = read_whole_file(tmp->path());
    if (!back || back->size() != bytes.size() || !std::equal(back->begin(), back->end(), bytes.begin()))
        return Refusal{"the finished file did not stage completely \u2014 your file is untouched", true};
    if (before_rename)
        if (!before_rename(*tmp)) return Refusal{"the finished file could not be staged", true};
    // The rename goes by name: the name must still lead to the file proven.
    if (proven)
        if (auto same = proven->still_the_same(); !same) return Refusal{std::move(same.error().sentence), false};
    // What the catalog records of the new bytes is kept only once they are in place, and the
    // temporary's record ends in the same step.
    std::optional<catalog::Savepoint> unit;
    if (follows) {
        auto begun = catalog::Savepoint::begin(conn);
        if (!begun || !follows(conn))
            return Refusal{"the catalog could not record the new bytes, so nothing was changed", true};
        unit.emplace(std::move(*begun));
    }
    // A proven file is replaced through the folder it was proven in, only while its name still
    // leads to the file proven.
    if (proven) {
        if (auto placed = tmp->replace_proven(*proven); !placed) return Refusal{placed.error(), false};
    } else if (!tmp->replace_target()) {
        return Refusal{"the finished file could not be put into place", true};
    }
    if (unit) {
        const bool ended = static_cast<bool>(tmp->complete());
        if (!ended || !unit->release()) {
            // The bytes are in place: the catalog follows them outside the step that failed.
            unit.reset();
            (void)follows(conn);
            (void)tmp->complete();
        }
    } else {
        (void)tmp->complete();
    }
    return std::nullopt;
}

}  // namespace origmeta
