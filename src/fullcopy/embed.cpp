#include "fullcopy/embed.h"

#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/json.h"
#include "core/utf8.h"
#include "fullcopy/fullcopy_xmp.h"
#include "fullcopy/jpeg_frame.h"
#include "fullcopy/jpeg_xmp.h"
#include "fullcopy/read_head.h"
#include "metadata/xmp.h"
#include "platform/durable.h"

namespace fs = std::filesystem;

namespace fullcopy_xmp {

namespace {

std::optional<std::vector<uint8_t>> read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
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

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// Writes `bytes` beside the copy, lets `proven` judge the written file, and renames it over
// the copy. On any failure the temporary file is gone and the copy untouched.
bool replace_copy(const fs::path& copy_path, const std::vector<uint8_t>& bytes,
                  const std::function<bool(const fs::path&)>& proven) {
    const fs::path temp = embed_temp_path(copy_path);
    const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // write_file_synced forces the file to disk before the proof and the rename.
    if (!platform::write_file_synced(temp, view) || !proven(temp) || !platform::rename_replace(temp, copy_path)) {
        remove_quietly(temp);
        return false;
    }
    (void)platform::sync_folder(copy_path.parent_path());
    return true;
}

void record(catalog::Connection& conn, int64_t photo_id, const fs::path& copy_path, const std::optional<std::string>& fp) {
    std::error_code ec;
    const auto size = fs::file_size(copy_path, ec);
    auto st = conn.prepare("UPDATE artifacts SET bytes=?1, xmp_fp=?2 WHERE photo_id=?3 AND tier='full'");
    if (!st) return;
    st->bind(1, ec ? int64_t{0} : static_cast<int64_t>(size)).bind(2, fp).bind(3, photo_id);
    (void)st->run();  // a lost update only costs one more rewrite next time
}

// Every value was cleared: a packet this program embedded earlier would keep showing the old
// values to other programs, so it is taken out. A copy that never took one is not touched.
bool clear_packet(catalog::Connection& conn, int64_t photo_id, const fs::path& copy_path) {
    if (!stored_fingerprint(conn, photo_id)) return false;
    const auto old_bytes = read_whole(copy_path);
    if (!old_bytes) return false;
    const auto stripped = strip_xmp_jpeg(*old_bytes);
    if (!stripped) return false;
    const bool ok = replace_copy(copy_path, *stripped, [&](const fs::path& temp) {
        return same_picture(temp, *old_bytes) && !extract_jpeg_xmp(*stripped);
    });
    if (!ok) return false;
    record(conn, photo_id, copy_path, std::nullopt);
    return true;
}

}  // namespace

fs::path embed_temp_path(const fs::path& copy_path) {
    auto part = [](const fs::path& p, const char* fallback) {
        const std::string s = p.string();
        return s.empty() || !core::utf8_valid(s) ? std::string(fallback) : s;
    };
    const std::string ext = copy_path.has_extension() ? copy_path.extension().string().substr(1) : std::string();
    const std::string stem = copy_path.has_extension() ? copy_path.stem().string() : copy_path.filename().string();
    return copy_path.parent_path() / (part(stem, "embed") + ".qz_xmp_tmp." + part(ext, "jpg"));
}

bool embed_xmp(catalog::Connection& conn, int64_t photo_id, const fs::path& copy_path) {
    const auto fields = xmp_fields_for_photo(conn, photo_id);
    if (!fields) return false;
    if (nothing_to_embed(*fields)) return clear_packet(conn, photo_id, copy_path);

    const std::string fp = xmp_fingerprint(*fields);
    if (stored_fingerprint(conn, photo_id) == fp) return true;

    const auto old_bytes = read_whole(copy_path);
    if (!old_bytes) return false;
    const XmpFieldSet clamped = clamp_fields(*fields);
    const auto spliced = splice_xmp_jpeg(*old_bytes, build_xmp_packet(clamped));
    if (!spliced) return false;

    const bool ok = replace_copy(copy_path, *spliced, [&](const fs::path& temp) {
        if (!same_picture(temp, *old_bytes)) return false;
        const auto packet = extract_jpeg_xmp(*spliced);
        return packet && reads_back(*packet, clamped);
    });
    if (!ok) return false;
    record(conn, photo_id, copy_path, fp);
    return true;
}

}  // namespace fullcopy_xmp
