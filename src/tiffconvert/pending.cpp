/*
 * Keeps the record that ties each converted JPEG, by its hash, to the TIFF it was made from, and
 * finds the library's TIFFs. Entries come in through `pending_from_json` and go out through
 * `save_pending`; the two must agree on keys and types, since one entry that breaks the format
 * empties the whole list on loading. The questions about a JPEG's origin read the list from disk
 * at each call, so they see the last save. TIFFs are picked by name first and by header bytes
 * after, so a file with another ending is never opened.
 */
#include "tiffconvert/pending.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

#include "catalog/catalog.h"
#include "core/json.h"
#include "core/utf8.h"
#include "library/file_acts.h"
#include "platform/data_home.h"
#include "platform/durable.h"

namespace tiffconvert {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPendingName = "tiff-convert-pending.json";

// Cuts a path into its names, dropping empty ones and ".", so "/scans//a.tif" and "scans\.\a.tif"
// both give {scans, a.tif}. ".." stays a name like any other, and nothing is looked up on disk.
// The loop goes one step past the end to take the last name, which no separator closes. The views
// point into the caller's text and must not outlive it.
std::vector<std::string_view> path_names(std::string_view p) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= p.size(); ++i) {
        if (i == p.size() || p[i] == '/' || p[i] == '\\') {
            const auto name = p.substr(start, i - start);
            if (!name.empty() && name != ".") out.push_back(name);
            start = i + 1;
        }
    }
    return out;
}

// The three texts and `converted_at` are required; `source_hash` and `recycled` may be absent, but
// with a wrong type they refuse the entry. On false `out` may be half filled, so the caller must
// drop it.
bool pending_from_json(const core::Json& j, PendingTiffConversion& out) {
    if (!j.is_object()) return false;
    for (const char* key : {"source_tiff", "jpeg_hash", "staged_jpeg"})
        if (!j.contains(key) || !j[key].is_string()) return false;
    if (!j.contains("converted_at")) return false;
    const auto& at = j["converted_at"];
    // The parser holds a whole number from 0 up as unsigned and a negative one as signed, so both
    // kinds are taken. An unsigned value above 9,223,372,036,854,775,807 would not fit the field
    // and is refused, as is a fraction such as 1.5.
    if (at.is_number_integer() && !at.is_number_unsigned()) out.converted_at = at.get<int64_t>();
    else if (at.is_number_unsigned() && at.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))
        out.converted_at = static_cast<int64_t>(at.get<uint64_t>());
    else return false;
    out.source_tiff = j["source_tiff"].get<std::string>();
    out.jpeg_hash = j["jpeg_hash"].get<std::string>();
    out.staged_jpeg = j["staged_jpeg"].get<std::string>();
    out.recycled = false;
    out.source_hash.clear();
    if (j.contains("source_hash")) {
        if (!j["source_hash"].is_string()) return false;
        out.source_hash = j["source_hash"].get<std::string>();
    }
    if (j.contains("recycled")) {
        if (!j["recycled"].is_boolean()) return false;
        out.recycled = j["recycled"].get<bool>();
    }
    return true;
}

}  // namespace

fs::path pending_file_path() {
    auto home = platform::data_home_dir();
    // A bare name can still be loaded from, but `save_pending` refuses it because it has no parent
    // folder.
    if (!home) return kPendingName;
    auto folder = file_acts::own_record_folder(*home, "pending", true, /*data_home=*/true);
    if (!folder) return kPendingName;
    return folder->path_of(kPendingName);
}

fs::path default_destination() {
    auto home = platform::data_home_dir();
    if (!home) return "tiff-converted";
    return *home / "tiff-converted";
}

std::vector<PendingTiffConversion> load_pending(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return {};
    // Told not to throw, the parser hands back a discarded value for broken text, which the next
    // line treats like valid JSON that is no array.
    const core::Json j = core::Json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_array()) return {};
    std::vector<PendingTiffConversion> out;
    for (const auto& e : j) {
        PendingTiffConversion p;
        if (!pending_from_json(e, p)) return {};
        out.push_back(std::move(p));
    }
    return out;
}

Status save_pending(const fs::path& file, const std::vector<PendingTiffConversion>& list) {
    // The list is kept in the data home's own folder for it (`pending_file_path`), the
    // program's throughout.
    if (!file.has_parent_path() || !file.has_filename())
        return fail("could not find Orrerium's data folder, so the list of converted TIFFs was not saved");
    auto folder = file_acts::own_record_folder(file.parent_path(), {}, true, /*data_home=*/true);
    if (!folder) return fail(std::move(folder.error()));
    core::Json j = core::Json::array();
    for (const auto& p : list) {
        core::Json e = core::Json::object();
        e["source_tiff"] = p.source_tiff;
        e["jpeg_hash"] = p.jpeg_hash;
        e["staged_jpeg"] = p.staged_jpeg;
        e["converted_at"] = p.converted_at;
        e["recycled"] = p.recycled;
        // Left out when unknown; the loader turns the missing key back into an empty text, so the
        // entry comes back equal to the one saved.
        if (!p.source_hash.empty()) e["source_hash"] = p.source_hash;
        j.push_back(std::move(e));
    }
    std::string text;
    try {
        text = j.dump(2);
    } catch (const std::exception& e) {
        // A path that is not valid UTF-8 cannot be written as JSON text: the list already on
        // disk stays as it was.
        return fail(std::string("the list holds a path that is not valid UTF-8: ") + e.what());
    }
    return folder->write_file(file.filename().string(), text);
}

bool same_path(std::string_view a, std::string_view b) { return path_names(a) == path_names(b); }

bool is_converted_copy_of(std::string_view jpeg_hash, const fs::path& tiff) {
    // The loader accepts an entry whose `jpeg_hash` is empty, and without this check an unknown
    // hash would match it.
    if (jpeg_hash.empty()) return false;
    const std::string tiff_text = core::path_text(tiff);
    for (const auto& p : load_pending(pending_file_path()))
        if (!p.recycled && p.jpeg_hash == jpeg_hash && same_path(p.source_tiff, tiff_text)) return true;
    return false;
}

std::vector<std::string> converted_from(std::string_view jpeg_hash) {
    std::vector<std::string> tiffs;
    if (jpeg_hash.empty()) return tiffs;
    // Several TIFFs can share one JPEG hash, so the search does not stop at the first match; the
    // answers keep the list's order.
    for (const auto& p : load_pending(pending_file_path()))
        if (!p.recycled && p.jpeg_hash == jpeg_hash) tiffs.push_back(p.source_tiff);
    return tiffs;
}

Result<OpenLibrary> open_catalog(const command::State& state) {
    const auto root = state.settings_copy().library_root;
    if (!root || root->empty()) return fail(kChooseLibrary);
    auto conn = catalog::open_catalog(*root);
    if (!conn) return fail(std::move(conn.error()));
    return OpenLibrary{fs::path(*root), std::move(*conn)};
}

std::pair<uint8_t, std::string> jpeg_quality(settings::FullCopyQuality quality) {
    switch (quality) {
        case settings::FullCopyQuality::Q85: return {85, ""};
        case settings::FullCopyQuality::Q92: return {92, ""};
        case settings::FullCopyQuality::Q95: return {95, ""};
        case settings::FullCopyQuality::Tiff:
            return {95,
                    "Your Quick-View quality is set to TIFF. Converting a TIFF into a TIFF is not a conversion, so the "
                    "top-quality JPEG setting (95) was used instead."};
    }
    // Reached only by a value outside the four enumerators. With no `default` in the switch, a
    // compiler can still warn when a new setting is left unhandled.
    return {92, ""};
}

bool has_tiff_name(const fs::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    // "Scan.TIF" has its last dot at 4 and gives "TIF", lowered to "tif" below; "scan.tif.gz"
    // gives "gz" and is refused.
    if (dot == std::string::npos || dot == 0) return false;
    std::string ext = name.substr(dot + 1);
    for (char& ch : ext)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return ext == "tif" || ext == "tiff";
}

// `pread` leaves the descriptor's position where it was, and the descriptor stays open: closing it
// is the caller's task.
bool has_tiff_header(int fd) {
    uint8_t h[8];
    ssize_t got;
    do got = ::pread(fd, h, sizeof h, 0);
    while (got < 0 && errno == EINTR);
    if (got != 8) return false;
    // The length is given because the marks hold a zero byte, where a string comparison would
    // stop. Both spell 42, low byte first after "II" and high byte first after "MM".
    return std::memcmp(h, "II\x2A\x00", 4) == 0 || std::memcmp(h, "MM\x00\x2A", 4) == 0;
}

bool is_tiff_file(const fs::path& path) {
    if (!has_tiff_name(path)) return false;
    // Only a plain file: opening a pipe named .tif would wait for a writer forever.
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // Should a pipe take the name after the check above, O_NONBLOCK keeps this open from waiting,
    // and the `pread` on it fails, so the answer is no.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    const bool tiff = has_tiff_header(fd);
    ::close(fd);
    return tiff;
}

std::vector<TiffSource> list_tiff_sources(catalog::Connection& conn, const file_guard::Roots& roots) {
    std::vector<TiffSource> out;
    auto st = conn.prepare(
        "SELECT rel_path, id FROM photos WHERE lower(rel_path) LIKE '%.tif' OR lower(rel_path) LIKE '%.tiff'");
    if (!st) return out;
    // The rows are gathered before the loop below, which sends its own queries over the same
    // connection through `read_photo`.
    std::vector<std::pair<std::string, int64_t>> rows;
    for (;;) {
        auto more = st->step();
        if (!more || !*more) break;
        std::string rel = st->column_text(0);
        const auto first = rel.find_first_not_of(" \t\r\n");
        if (first == std::string::npos) continue;
        rows.emplace_back(rel.substr(first, rel.find_last_not_of(" \t\r\n") - first + 1), st->column_int(1));
    }
    for (auto& [rel, id] : rows) {
        // The query also matches a file called just ".tif", as in "scans/.tif", which is no TIFF
        // name here.
        if (!has_tiff_name(rel)) continue;
        TiffSource source;
        source.photo_id = id;
        auto place = file_guard::place_of(roots, rel, file_guard::Act::Read);
        // `relative_path` drops a leading "/": joined as it stands, "/a/b.tif" would replace the
        // library folder instead of going below it.
        source.path = place ? *place : roots.library / fs::path(rel).relative_path();
        auto row = file_guard::read_photo(conn, id);
        if (!row) {
            // A row that cannot be read does not end the listing: its photo is listed with the
            // catalog's error as the refusal, and `row` stays at its defaults.
            source.unproven = file_guard::Refusal{file_guard::Refusal::Kind::Catalog, row.error(), row.error()};
            out.push_back(std::move(source));
            continue;
        }
        source.row = std::move(*row);
        // What stands at the photo's place is read only as the file its row means: a link on
        // the way or another file there gives no header of its, only the guard's refusal.
        auto proven = file_guard::prove_photo(roots, source.row, file_guard::Act::Read);
        if (!proven) {
            // Nothing there, or no file at all (a folder, a pipe): no scan to read.
            if (proven.error().kind == file_guard::Refusal::Kind::Missing ||
                proven.error().kind == file_guard::Refusal::Kind::NotPlain)
                continue;
            // Listed on the strength of its name alone, as its header was not read; a caller must
            // look at `unproven` before using `row` as proof.
            source.unproven = std::move(proven.error());
            out.push_back(std::move(source));
            continue;
        }
        // The header is read through the descriptor the proof holds, not by opening the path
        // again, so the bytes judged are those of the proven file.
        if (has_tiff_header(proven->fd())) out.push_back(std::move(source));
    }
    return out;
}

}  // namespace tiffconvert
