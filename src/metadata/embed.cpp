#include "metadata/embed.h"

#include <sys/stat.h>


#include <cerrno>
#include <cmath>
#include <cstring>
#include <exiv2/exiv2.hpp>
#include <iostream>

#include "core/filekinds.h"
#include "core/utf8.h"
#include "metadata/exif.h"
#include "metadata/exiv2_file.h"
#include "library/file_guard.h"
#include "library/own_file.h"
#include "library/transfer.h"
#include "core/paths.h"

namespace metadata {

namespace fs = std::filesystem;

namespace {

Exiv2::URationalValue dms_value(double coordinate) {
    const DegreesMinutesSeconds dms = to_dms(coordinate);
    Exiv2::URationalValue v;
    v.value_.push_back({static_cast<uint32_t>(dms.degrees), 1});
    v.value_.push_back({static_cast<uint32_t>(dms.minutes), 1});
    v.value_.push_back({static_cast<uint32_t>(dms.milliseconds), 1000});
    return v;
}

void diagnostic(const std::string& line) { std::cerr << line << '\n'; }

}  // namespace

std::string exif_date_text(std::string_view taken_at) {
    const auto blank = taken_at.find(' ');
    if (blank == std::string_view::npos) return {};
    std::string date(taken_at.substr(0, blank));
    for (char& c : date)
        if (c == '-') c = ':';
    return date + " " + std::string(taken_at.substr(blank + 1));
}

DegreesMinutesSeconds to_dms(double coordinate) {
    const double a = std::abs(coordinate);
    int64_t degrees = std::max<int64_t>(0, static_cast<int64_t>(std::floor(a)));
    const double in_minutes = (a - std::floor(a)) * 60.0;
    int64_t minutes = static_cast<int64_t>(std::floor(in_minutes));
    int64_t ms = std::llround((in_minutes - static_cast<double>(minutes)) * 60.0 * 1000.0);
    if (ms >= 60000) {
        ms -= 60000;
        ++minutes;
    }
    if (minutes >= 60) {
        minutes -= 60;
        ++degrees;
    }
    return {degrees, minutes, ms};
}

bool exif_readable(const fs::path& path) {
    metadata::exif_library_ready();
    try {
        auto image = metadata::open_image(path);
        if (!image.get()) return false;
        image->readMetadata();
        return !image->exifData().empty();
    } catch (...) {
        return false;
    }
}

namespace {

// What the embed writes, or none when there is nothing to write into this file.
struct Fields {
    std::string date;
    bool place = false;
};
std::optional<Fields> fields_for(const fs::path& library_file, const metadata::FileMeta& meta) {
    if (!meta.date_from_export_sidecar && !meta.location_from_export_sidecar) return std::nullopt;
    const std::string ext = core::lower_extension_text(library_file.filename().native());
    if (ext != "jpg" && ext != "jpe" && ext != "jpeg" && ext != "png") return std::nullopt;
    Fields f;
    f.date = meta.date_from_export_sidecar ? exif_date_text(meta.taken_at) : std::string();
    f.place = meta.location_from_export_sidecar && meta.gps_lat && meta.gps_lon;
    if (f.date.empty() && !f.place) return std::nullopt;  // nothing to write: leave the file alone
    return f;
}

// Writes the fields into the recorded temporary, a copy of the proven library file, and proves
// it: readable, forced to disk, its bytes read back. The temporary stays for the caller to place
// or drop.
std::optional<Embedded> rewrite(const fs::path& library_file, own_file::RecordedTemporary& tmp, const Fields& f,
                                const metadata::FileMeta& meta) {
    const fs::path& path = tmp.path();
    try {
        auto image = metadata::open_image(path);
        if (!image.get()) throw std::runtime_error("not a picture the EXIF writer knows");
        // Read whole first: writing rewrites every metadata block, so one that did not read
        // (XMP, IPTC, a comment) would be lost from the library copy.
        image->readMetadata();
        Exiv2::ExifData& ed = image->exifData();
        if (!f.date.empty()) ed["Exif.Photo.DateTimeOriginal"] = f.date;
        if (f.place) {
            ed["Exif.GPSInfo.GPSLatitudeRef"] = *meta.gps_lat >= 0 ? "N" : "S";
            ed["Exif.GPSInfo.GPSLatitude"] = dms_value(*meta.gps_lat);
            ed["Exif.GPSInfo.GPSLongitudeRef"] = *meta.gps_lon >= 0 ? "E" : "W";
            ed["Exif.GPSInfo.GPSLongitude"] = dms_value(*meta.gps_lon);
        }
        image->writeMetadata();
    } catch (const std::exception& e) {
        diagnostic("metadata embed skipped for " + library_file.string() + ": " + e.what());
        return std::nullopt;
    } catch (...) {
        diagnostic("metadata embed skipped for " + library_file.string() + ": the EXIF writer failed");
        return std::nullopt;
    }

    if (!exif_readable(path)) {
        diagnostic("metadata embed produced an unreadable result for " + library_file.string() +
                   " \u2014 kept the original untouched");
        return std::nullopt;
    }
    // Forced to disk, its new bytes recorded with the rewrite.
    if (auto synced = tmp.sync(); !synced) {
        diagnostic("metadata embed could not be made safe for " + library_file.string() + " (" + synced.error() +
                   ") \u2014 kept the original untouched");
        return std::nullopt;
    }
    // What the file will hold, read back from the disk: the catalog records it with the photo.
    const auto digest = library::hash_file(path);
    if (!digest) {
        diagnostic("metadata embed could not read back its result for " + library_file.string() +
                   " \u2014 kept the original untouched");
        return std::nullopt;
    }
    return Embedded{library::hash_hex(*digest), core::file_size_or_zero(path)};
}

}  // namespace

bool embed_wanted(const fs::path& library_file, const metadata::FileMeta& meta) {
    return fields_for(library_file, meta).has_value();
}

std::optional<Embedded> embed_metadata(catalog::Connection& conn, const file_guard::Proven& target,
                                       const metadata::FileMeta& meta, const EmbeddedFollow& follow) {
    const fs::path& library_file = target.path();
    const auto fields = fields_for(library_file, meta);
    if (!fields) return std::nullopt;
    metadata::exif_library_ready();
    // The bytes proven, read through the file held open: the copy starts from them, never from
    // whatever the path leads to by now.
    auto bytes = target.read_whole();
    if (!bytes) {
        diagnostic(bytes.error().sentence);
        return std::nullopt;
    }
    struct stat st{};
    const mode_t mode = ::fstat(target.fd(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    auto tmp = own_file::RecordedTemporary::record(conn, own_file::kRewriteTemporaryKind, library_file,
                                                   library_file.string());
    if (!tmp) {
        diagnostic("metadata embed skipped for " + library_file.string() + ": " + tmp.error());
        return std::nullopt;
    }
    if (auto written = tmp->write(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), mode,
                                  /*exact_mode=*/true);
        !written) {
        diagnostic("metadata embed skipped for " + library_file.string() + ": " + written.error());
        return std::nullopt;
    }
    const auto out = rewrite(library_file, *tmp, *fields, meta);
    if (!out) return std::nullopt;
    if (auto placed = tmp->replace_proven(target); !placed) {
        diagnostic("metadata embed skipped for " + library_file.string() + ": " + placed.error());
        return std::nullopt;
    }
    // The new bytes stand under the name; their record ends only with the catalog's writes that
    // follow them, so that a kill before those commit leaves the record the next launch
    // completes them from.
    const auto ended = [&]() -> Status {
        auto tx = catalog::Transaction::begin(conn);
        if (!tx) return fail(std::move(tx.error()));
        if (follow)
            if (auto followed = follow(conn, *out); !followed) return followed;
        if (auto done = tmp->complete(); !done) return done;
        return tx->commit();
    }();
    if (!ended) {
        diagnostic("the catalog could not record what " + library_file.string() + " holds now (" + ended.error() +
                   "); Orrerium records it when it next starts");
        tmp->leave_for_launch();
    }
    return out;
}

}  // namespace metadata
