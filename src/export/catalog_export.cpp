/*
 * Writes the photo catalog to a CSV file, a JSON file or both, one row per photo.
 * run_catalog_export reads the album lists into memory, then steps through one query; read_row
 * turns each result into typed cells, redact_row may blank some of them, and the same cells go to
 * append_csv_row and json_row. Text collects in a StagedFile under a temporary name, and finish
 * gives it the export's name only after the last row. On stop, pause or failure, a file not yet
 * finished is discarded. catalog_export is the command side: it checks the destination and queues
 * the job.
 */
#include "export/catalog_export.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "core/strict_json.h"
#include "core/utf8.h"
#include "export/export_files.h"
#include "jobs/params.h"
#include "library/file_acts.h"
#include "library/recorded_write.h"
#include "library/staged_place.h"
#include "jobs/runner.h"
#include "platform/durable.h"
#include "sorting/organize.h"

namespace catalog_export {

namespace fs = std::filesystem;

// The position in this list is the cell's index in CatalogExportRow, the order of the CSV header
// and the number used in read_row and Col. Inserting a name in the middle therefore shifts the
// indexes in both of those places.
const std::vector<std::string_view> kColumns = {
    "photo_id",       "name",          "current_location", "original_source",   "date_taken",   "imported_at",
    "import_batch_id", "is_video",     "raw_linked",       "size_bytes",        "width",        "height",
    "hash_blake3",    "phash",         "camera_make",      "camera_model",      "lens_model",   "focal_len_mm",
    "focal_len_35mm", "f_number",      "exposure_time_sec", "exposure_label",   "iso",          "flash_fired",
    "orientation",    "gps_lat",       "gps_lon",          "gps_alt",           "tz_offset_min", "subsec_ms",
    "software",       "artist",        "copyright",        "color_space",       "bit_depth",    "rating",
    "keywords",       "label",         "title",            "description",       "meta_json_extra", "ocr_text",
    "albums"};

namespace {

// Indexes into kColumns, not into the query's result: gps_lat is cell 25 here but result column
// 26, because the query selects both rel_path and original_abs_path to build the one
// current_location cell.
enum Col : std::size_t {
    kCurrentLocation = 2,
    kOriginalSource = 3,
    kGpsLat = 25,
    kGpsLon = 26,
    kGpsAlt = 27,
};

// read_row and column_name_of address these columns by number, so all three must change together.
// The left join keeps photos that have no recognised text, with NULL in column 42, and the order
// by id gives repeated exports the same row order.
constexpr const char* kExportQuery =
    "SELECT p.id, p.original_name, p.rel_path, p.raw_linked, p.original_abs_path, p.source_path, p.taken_at, "
    "p.imported_at, p.batch_id, p.is_video, p.size, p.width, p.height, p.hash, p.phash, p.camera_make, "
    "p.camera_model, p.lens_model, p.focal_len, p.focal_len_35, p.f_number, p.exposure_time, p.exposure_label, "
    "p.iso, p.flash_fired, p.orientation, p.gps_lat, p.gps_lon, p.gps_alt, p.tz_offset_min, p.subsec_ms, "
    "p.software, p.artist, p.copyright, p.color_space, p.bit_depth, p.rating, p.keywords, p.label, p.title, "
    "p.description, p.meta_json, t.text "
    "FROM photos p LEFT JOIN photo_text t ON t.photo_id = p.id ORDER BY p.id";

// The names follow the select list of kExportQuery and serve error sentences only. The bound 43 is
// the length of the array.
std::string column_name_of(const catalog::Statement& st, int col) {
    static const char* names[] = {"id", "original_name", "rel_path", "raw_linked", "original_abs_path", "source_path",
                                  "taken_at", "imported_at", "batch_id", "is_video", "size", "width", "height", "hash",
                                  "phash", "camera_make", "camera_model", "lens_model", "focal_len", "focal_len_35",
                                  "f_number", "exposure_time", "exposure_label", "iso", "flash_fired", "orientation",
                                  "gps_lat", "gps_lon", "gps_alt", "tz_offset_min", "subsec_ms", "software", "artist",
                                  "copyright", "color_space", "bit_depth", "rating", "keywords", "label", "title",
                                  "description", "meta_json", "text"};
    (void)st;
    return col >= 0 && col < 43 ? names[col] : "?";
}

// For a rating stored as text this gives "column 36 (rating) does not hold an integer".
std::string bad_column(const catalog::Statement& st, int col, const char* wanted) {
    return fmt::format("column {} ({}) does not hold {}", col, column_name_of(st, col), wanted);
}

// The type is checked before the value is read because SQLite converts silently: text such as
// 'abc' would come back as 0. A NULL or another type here is an error, which ends the export.
Result<int64_t> need_int(const catalog::Statement& st, int col) {
    if (st.column_type(col) != SQLITE_INTEGER) return fail(bad_column(st, col, "an integer"));
    return st.column_int(col);
}
// Stored bytes need not be valid UTF-8, so they are repaired here. The opt_ readers below differ
// from the need_ ones in letting NULL through as an empty Value.
Result<std::string> need_text(const catalog::Statement& st, int col) {
    if (st.column_type(col) != SQLITE_TEXT) return fail(bad_column(st, col, "text"));
    return core::utf8_lossy(st.column_text(col));
}
Result<Value> opt_int(const catalog::Statement& st, int col) {
    const int t = st.column_type(col);
    if (t == SQLITE_NULL) return Value{};
    if (t != SQLITE_INTEGER) return fail(bad_column(st, col, "an integer"));
    return Value{st.column_int(col)};
}
// A whole number may be stored as an integer, so both numeric types are accepted. A focal length
// of 50 becomes the double 50, printed as 50 in the CSV and 50.0 in the JSON.
Result<Value> opt_real(const catalog::Statement& st, int col) {
    const int t = st.column_type(col);
    if (t == SQLITE_NULL) return Value{};
    if (t != SQLITE_INTEGER && t != SQLITE_FLOAT) return fail(bad_column(st, col, "a number"));
    return Value{st.column_double(col)};
}
Result<Value> opt_text(const catalog::Statement& st, int col) {
    const int t = st.column_type(col);
    if (t == SQLITE_NULL) return Value{};
    if (t != SQLITE_TEXT) return fail(bad_column(st, col, "text"));
    return Value{core::utf8_lossy(st.column_text(col))};
}

// Puts a list into one CSV cell: "sea" and "sun" give "sea; sun". An item that itself contains ";
// " cannot be told apart afterwards; the JSON keeps the items separate.
std::string joined(const std::vector<std::string>& list) {
    std::string out;
    for (const auto& s : list) out += (out.empty() ? "" : "; ") + s;
    return out;
}

void json_string(std::string& out, std::string_view s) {
    out += '"';
    const std::string text = core::utf8_lossy(s);
    for (const unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) out += fmt::format("\\u{:04x}", c);
                else out += static_cast<char>(c);
        }
    }
    out += '"';
}

// Parsed stored JSON written back compactly: keys in byte order (nlohmann's plain json keeps
// them so), real numbers in the export's own form.
void json_value(std::string& out, const nlohmann::json& v) {
    // Signed, unsigned and real numbers have separate cases so that whole numbers keep all their
    // digits; a value above the signed 64-bit maximum is held as unsigned. The function calls
    // itself for each nested level, so its stack use follows the depth of the value.
    switch (v.type()) {
        case nlohmann::json::value_t::null: out += "null"; break;
        case nlohmann::json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
        case nlohmann::json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); break;
        case nlohmann::json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
        case nlohmann::json::value_t::number_float: out += json_number(v.get<double>()); break;
        case nlohmann::json::value_t::string: json_string(out, v.get_ref<const std::string&>()); break;
        case nlohmann::json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ',';
                first = false;
                json_value(out, e);
            }
            out += ']';
            break;
        }
        case nlohmann::json::value_t::object: {
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ',';
                first = false;
                json_string(out, it.key());
                out += ':';
                json_value(out, it.value());
            }
            out += '}';
            break;
        }
        // The kinds left over, such as binary, have no JSON spelling.
        default: out += "null";
    }
}

// An output file written under an exclusive temporary name in the held destination and put in
// place at the end, through the folder's descriptor. The temporary is recorded before it is made,
// so a kill while it is written leaves nothing in the user's folder the next start does not
// take away again.
class StagedFile {
  public:
    // Every early return of the export relies on this: a file that was not finished is removed
    // here, while after a successful finish there is nothing left to remove.
    ~StagedFile() { discard(); }
    // Must succeed before anything is written, as write and flush use the descriptor taken here.
    // On failure fd_ stays at -1, so open answers false and discard has nothing to remove.
    Status create(const export_files::Folder& folder, const std::string& final_name) {
        folder_ = folder;
        final_ = final_name;
        auto made = recorded_write::Temporary::make(*folder_, final_name, O_WRONLY);
        if (!made) return fail(made.error());
        temp_ = made->name();
        fd_ = made->fd();
        record_.emplace(std::move(*made));
        return {};
    }
    bool open() const { return fd_ >= 0; }
    // Text is gathered until at least 8192 bytes are waiting and then goes out in one piece, so an
    // error from the system may surface several rows after the one that caused it. What is still
    // buffered reaches the file only through flush or finish.
    Status write(std::string_view s) {
        buf_.append(s);
        if (buf_.size() >= 8192) return flush();
        return {};
    }
    Status flush() {
        std::string_view rest = buf_;
        // write may take only part of the text, so the loop goes on with the rest. An interrupted
        // call is repeated, and a call that takes nothing counts as a failure, since repeating it
        // could go on forever.
        while (!rest.empty()) {
            const ssize_t n = ::write(fd_, rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return fail(n < 0 ? std::strerror(errno) : "the write made no progress");
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        buf_.clear();
        return {};
    }
    // Flushes, syncs and renames to the final name, or the next free numbered one; the path
    // it now has, or the system's text.
    Result<fs::path> finish() {
        if (auto f = flush(); !f) return fail(f.error());
        // The data is synced before the rename so that a crash cannot leave the final name on a
        // file whose content never reached the disk. If the flush or the sync fails, temp_ and fd_
        // are still set and the destructor removes the temporary.
        if (::fsync(fd_) != 0) return fail(std::strerror(errno));
        // The rename goes by name: only the very file written takes the export's name, held
        // through the descriptor it was written through. Another file put at the temporary's
        // name meanwhile (a second name of a library photo, a file of the user's) stays where it
        // was put, and the export is not said to be written.
        const std::string temp = std::exchange(temp_, std::string());
        // Whichever way this ends, the temporary has its name, is gone, or is another file.
        const struct Ended {
            // Declared before held and so destroyed after it: the record is dropped only when the
            // hold on the file has ended.
            std::optional<recorded_write::Temporary>& record;
            ~Ended() { record.reset(); }
        } ended{record_};
        // The descriptor is handed over and fd_ set to -1, so discard will not close it a second
        // time. From here on open answers false, whatever the outcome.
        auto held = library::hold_written(*folder_, temp, std::exchange(fd_, -1), file_guard::Act::Export);
        const auto stranger = [&] {
            return fail(fmt::format("another file took the place of the one Orrerium was writing, {}, so Orrerium "
                                    "left it as it is and gave the export's name to nothing; export again",
                                    core::path_text(folder_->path_of(temp))));
        };
        // A refusal of any kind but Unreadable is taken to mean that the name no longer leads to
        // the file written.
        if (!held && held.error().kind != file_guard::Refusal::Kind::Unreadable) return stranger();
        if (!held) return fail(std::move(held.error().sentence));
        // Between choosing a free name and renaming, someone else may take that name. The rename
        // then answers EEXIST and the next round picks another, for at most 100 rounds.
        for (int i = 0; i < 100; ++i) {
            const std::string target = folder_->free_name(organize::safe_file_name(folder_->path(), final_));
            const int code = file_acts::rename_proven(*held, *folder_, target);
            if (code == 0) {
                (void)folder_->sync();
                return folder_->path_of(target);
            }
            if (code == ESTALE || code == EBUSY) return stranger();
            // For any other error the written file is removed here, because temp_ is already empty
            // and the destructor would no longer do it.
            if (code != EEXIST) {
                (void)file_acts::remove_proven_file(*held);
                return fail(std::strerror(code));
            }
        }
        (void)file_acts::remove_proven_file(*held);
        return fail("no free name");
    }
    // The temporary's name can be foreseen: it goes only as the file this run made and holds
    // open, and another file that took the name stays.
    void discard() {
        // The removal needs the descriptor to still be open, so it comes before the close. The
        // members are cleared afterwards, which makes a second call, such as the destructor's
        // after an explicit discard, do nothing.
        if (fd_ >= 0 && !temp_.empty() && folder_) (void)file_acts::remove_held_file(*folder_, temp_, fd_);
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        temp_.clear();
        record_.reset();
    }

  private:
    export_files::Folder folder_;
    std::string final_, temp_;
    int fd_ = -1;
    std::optional<recorded_write::Temporary> record_;
    std::string buf_;
};

std::function<void()>& files_begun_observer() {
    static std::function<void()> observer;
    return observer;
}

}  // namespace

void observe_files_begun(std::function<void()> observer) { files_begun_observer() = std::move(observer); }

// These names are also the form in which the format travels in the job's parameters, so they must
// stay in step with format_from_name.
std::string_view format_name(Format f) {
    switch (f) {
        case Format::Csv: return "csv";
        case Format::Json: return "json";
        case Format::Both: return "both";
    }
    return "both";
}

Result<Format> format_from_name(std::string_view name) {
    if (name == "csv") return Format::Csv;
    if (name == "json") return Format::Json;
    if (name == "both") return Format::Both;
    return fail(fmt::format("unknown variant `{}`, expected one of `csv`, `json`, `both`", name));
}

namespace {

// The cell appended to `out` (see csv_field), without a text of its own per cell: a million
// rows of forty cells each is where the export spends its time.
void append_csv_field(std::string& out, std::string_view text) {
    // A spreadsheet may run a cell that begins with one of these characters as a formula, so an
    // apostrophe is put in front to keep it as text.
    const bool guarded = !text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@' ||
                                           text[0] == '\t' || text[0] == '\r');
    const bool quoted = text.find_first_of(",\"\n\r") != std::string_view::npos;
    // The opening quote comes before the apostrophe so that the apostrophe is part of the cell:
    // =SUM(A1,B1) holds a comma and becomes "'=SUM(A1,B1)".
    if (quoted) out += '"';
    if (guarded) out += '\'';
    if (!quoted) {
        out.append(text);
        return;
    }
    for (const char c : text) {
        // A quote inside a quoted cell is doubled: 5" lens is written as "5"" lens".
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

}  // namespace

std::string csv_field(std::string_view text) {
    std::string out;
    append_csv_field(out, text);
    return out;
}

// All or nothing: one element that is not a string, as in ["sea", 3], refuses the whole list. An
// empty array is a valid, empty list, which differs from nullopt.
std::optional<std::vector<std::string>> parse_keyword_list(std::string text) {
    nlohmann::json v;
    try {
        v = nlohmann::json::parse(std::move(text));
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    if (!v.is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& e : v) {
        if (!e.is_string()) return std::nullopt;
        out.push_back(e.get<std::string>());
    }
    return out;
}

// Gives the shortest digits that read back as the same double, without an exponent: 0.000001 stays
// 0.000001. The largest doubles need 309 digits and the smallest a little over 320 characters, so
// 512 bytes are enough and the result of to_chars is not checked.
std::string csv_number(double v) {
    if (!std::isfinite(v)) return std::isnan(v) ? "NaN" : (v > 0 ? "inf" : "-inf");
    char buf[512];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

std::string json_number(double v) {
    // JSON has no spelling for infinity or NaN.
    if (!std::isfinite(v)) return "null";
    const double a = std::fabs(v);
    char buf[512];
    // Zero and sizes from 1e-5 up to but not including 1e16 are written plainly, the rest with an
    // exponent. A whole number gets ".0" so that it still reads as a real: 50 gives 50.0, while
    // 1e16 gives 1e16.
    if (v == 0 || (a >= 1e-5 && a < 1e16)) {
        auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
        std::string s(buf, r.ptr);
        if (s.find('.') == std::string::npos) s += ".0";
        return s;
    }
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // "1e-06" → "1e-6", "1.5e+20" → "1.5e20".
    const auto e = s.find('e');
    // For 1.5e-07 the mantissa is 1.5 and the exponent -07; the sign is set aside, the leading
    // zero removed, and the parts rejoin as 1.5e-7. A plus sign is dropped. One digit is kept even
    // if it is zero.
    std::string mantissa = s.substr(0, e), exp = s.substr(e + 1);
    bool negative = false;
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) {
        negative = exp[0] == '-';
        exp.erase(0, 1);
    }
    while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
    return mantissa + "e" + (negative ? "-" : "") + exp;
}

// Reads the statement's current row by column number, so it must be called after a step that gave
// a row and before the next one. A value of the wrong type fails the whole row, naming the column,
// rather than exporting a converted one.
Result<CatalogExportRow> read_row(const catalog::Statement& st, const fs::path& library_root, const AlbumMap& albums) {
    CatalogExportRow row;
    row.cells.resize(kColumns.size());
    auto& c = row.cells;
// Stores the value or returns the error from read_row itself, which is why it is a macro and not a
// function.
#define ORR_TAKE(dst, expr)                           \
    do {                                              \
        auto v_ = (expr);                             \
        if (!v_) return fail(std::move(v_.error()));  \
        dst = std::move(*v_);                         \
    } while (0)
    int64_t id = 0, raw_linked = 0, is_video = 0, size = 0, rating = 0;
    std::string name, rel_path, taken, imported, hash;
    ORR_TAKE(id, need_int(st, 0));
    ORR_TAKE(name, need_text(st, 1));
    ORR_TAKE(rel_path, need_text(st, 2));
    ORR_TAKE(raw_linked, need_int(st, 3));
    Value abs_path, source;
    ORR_TAKE(abs_path, opt_text(st, 4));
    ORR_TAKE(source, opt_text(st, 5));
    ORR_TAKE(taken, need_text(st, 6));
    ORR_TAKE(imported, need_text(st, 7));
    c[0] = id;
    c[1] = name;
    // A linked photo lies outside the library, so its own absolute path is given, or an empty text
    // when none is stored. Other photos get the library folder joined with their relative path.
    if (raw_linked != 0) {
        c[kCurrentLocation] = std::holds_alternative<std::string>(abs_path) ? std::get<std::string>(abs_path) : "";
    } else if (!rel_path.empty() && rel_path[0] != '/' && !library_root.empty() &&
               library_root.native().back() != '/') {
        // What `library_root / rel_path` spells, without taking the path apart a million times.
        std::string place = core::path_text(library_root);
        place += '/';
        place += rel_path;
        c[kCurrentLocation] = std::move(place);
    } else {
        c[kCurrentLocation] = core::path_text(library_root / rel_path);
    }
    c[kOriginalSource] = source;
    c[4] = taken;
    c[5] = imported;
    ORR_TAKE(c[6], opt_int(st, 8));
    ORR_TAKE(is_video, need_int(st, 9));
    c[7] = is_video != 0;
    c[8] = raw_linked != 0;
    ORR_TAKE(size, need_int(st, 10));
    c[9] = size;
    ORR_TAKE(c[10], opt_int(st, 11));
    ORR_TAKE(c[11], opt_int(st, 12));
    ORR_TAKE(hash, need_text(st, 13));
    c[12] = hash;
    ORR_TAKE(c[13], opt_int(st, 14));
    ORR_TAKE(c[14], opt_text(st, 15));
    ORR_TAKE(c[15], opt_text(st, 16));
    ORR_TAKE(c[16], opt_text(st, 17));
    ORR_TAKE(c[17], opt_real(st, 18));
    ORR_TAKE(c[18], opt_int(st, 19));
    ORR_TAKE(c[19], opt_real(st, 20));
    ORR_TAKE(c[20], opt_real(st, 21));
    ORR_TAKE(c[21], opt_text(st, 22));
    ORR_TAKE(c[22], opt_int(st, 23));
    Value flash;
    ORR_TAKE(flash, opt_int(st, 24));
    // Turns the stored number into true or false. NULL leaves the cell empty, so "not known" stays
    // distinct from "did not fire".
    if (std::holds_alternative<int64_t>(flash)) c[23] = std::get<int64_t>(flash) != 0;
    ORR_TAKE(c[24], opt_int(st, 25));
    ORR_TAKE(c[25], opt_real(st, 26));
    ORR_TAKE(c[26], opt_real(st, 27));
    ORR_TAKE(c[27], opt_real(st, 28));
    ORR_TAKE(c[28], opt_int(st, 29));
    ORR_TAKE(c[29], opt_int(st, 30));
    ORR_TAKE(c[30], opt_text(st, 31));
    ORR_TAKE(c[31], opt_text(st, 32));
    ORR_TAKE(c[32], opt_text(st, 33));
    ORR_TAKE(c[33], opt_text(st, 34));
    ORR_TAKE(c[34], opt_int(st, 35));
    ORR_TAKE(rating, need_int(st, 36));
    c[35] = rating;
    Value keywords;
    ORR_TAKE(keywords, opt_text(st, 37));
    std::vector<std::string> kw;
    // Keywords that are missing or do not parse become an empty list, and the row is still
    // exported.
    if (auto* k = std::get_if<std::string>(&keywords))
        if (auto list = parse_keyword_list(*k)) kw = std::move(*list);
    c[36] = std::move(kw);
    ORR_TAKE(c[37], opt_text(st, 38));
    ORR_TAKE(c[38], opt_text(st, 39));
    ORR_TAKE(c[39], opt_text(st, 40));
    Value meta;
    ORR_TAKE(meta, opt_text(st, 41));
    StoredJson stored;
    // The text is carried unparsed: the CSV shows it as stored, and json_row parses it when the
    // row is written.
    if (auto* m = std::get_if<std::string>(&meta)) stored.text = *m;
    c[40] = std::move(stored);
    ORR_TAKE(c[41], opt_text(st, 42));
#undef ORR_TAKE
    const auto it = albums.find(id);
    c[42] = it == albums.end() ? std::vector<std::string>{} : it->second;
    return row;
}

// Blanks the two path cells and the three position cells; the other cells keep what read_row put
// there. The columns themselves remain, so the layout is the same with and without redaction. In
// JSON the current location becomes "" and the other four null.
void redact_row(CatalogExportRow& row) {
    row.cells[kCurrentLocation] = std::string();
    row.cells[kOriginalSource] = std::monostate{};
    row.cells[kGpsLat] = std::monostate{};
    row.cells[kGpsLon] = std::monostate{};
    row.cells[kGpsAlt] = std::monostate{};
}

// Adds no line end; the caller does. Numbers bypass append_csv_field, so a longitude of -3.5 gets
// no apostrophe. An empty cell can stand for a missing value, an empty text or an empty list,
// which the JSON tells apart.
void append_csv_row(std::string& out, const CatalogExportRow& row) {
    for (std::size_t i = 0; i < row.cells.size(); ++i) {
        if (i) out += ',';
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::monostate>) {
                } else if constexpr (std::is_same_v<T, int64_t>) {
                    char buf[24];
                    const auto r = std::to_chars(buf, buf + sizeof buf, v);
                    out.append(buf, r.ptr);
                } else if constexpr (std::is_same_v<T, double>) out += csv_number(v);
                else if constexpr (std::is_same_v<T, bool>) out += v ? "true" : "false";
                else if constexpr (std::is_same_v<T, std::string>) append_csv_field(out, v);
                else if constexpr (std::is_same_v<T, std::vector<std::string>>) append_csv_field(out, joined(v));
                else if (v.text) append_csv_field(out, *v.text);
            },
            row.cells[i]);
    }
}

std::string csv_row(const CatalogExportRow& row) {
    std::string out;
    append_csv_row(out, row);
    return out;
}

std::string json_row(const CatalogExportRow& row) {
    std::vector<std::size_t> order(kColumns.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Keys are written in byte order, as json_value does for nested objects, so the order here
    // differs from the CSV's: albums comes first although it is the last column.
    std::sort(order.begin(), order.end(), [](std::size_t a, std::size_t b) { return kColumns[a] < kColumns[b]; });
    std::string out = "{";
    bool first = true;
    for (const std::size_t i : order) {
        if (!first) out += ',';
        first = false;
        json_string(out, kColumns[i]);
        out += ':';
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::monostate>) out += "null";
                else if constexpr (std::is_same_v<T, int64_t>) out += std::to_string(v);
                else if constexpr (std::is_same_v<T, double>) out += json_number(v);
                else if constexpr (std::is_same_v<T, bool>) out += v ? "true" : "false";
                else if constexpr (std::is_same_v<T, std::string>) json_string(out, v);
                else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
                    out += '[';
                    for (std::size_t k = 0; k < v.size(); ++k) {
                        if (k) out += ',';
                        json_string(out, v[k]);
                    }
                    out += ']';
                } else {
                    nlohmann::json parsed;
                    bool ok = false;
                    // Stored text nested deeper than any real record is left out rather than
                    // followed to the bottom.
                    if (v.text && strict_json::within_depth(*v.text)) {
                        try {
                            parsed = nlohmann::json::parse(*v.text);
                            ok = true;
                        } catch (const nlohmann::json::exception&) {
                        }
                    }
                    // Missing, too deeply nested or unparsable stored text becomes null, so one
                    // bad record does not spoil the document around it.
                    if (ok) json_value(out, parsed);
                    else out += "null";
                }
            },
            row.cells[i]);
    }
    out += '}';
    return out;
}

namespace {

core::Json catalog_progress(const std::string& phase, const fs::path& dest, Format format, uint64_t total,
                            uint64_t written, const std::optional<fs::path>& csv, const std::optional<fs::path>& json) {
    core::Json j = core::Json::object();
    j["phase"] = phase;
    j["dest"] = core::path_text(dest);
    j["format"] = std::string(format_name(format));
    j["rows_total"] = total;
    j["rows_written"] = written;
    j["csv_path"] = csv ? core::Json(core::path_text(*csv)) : core::Json(nullptr);
    j["json_path"] = json ? core::Json(core::path_text(*json)) : core::Json(nullptr);
    j["error"] = nullptr;
    return j;
}

}  // namespace

// Each run starts from the first row: a pause discards the temporaries and stores no position. A
// failure returns its sentence at once, and the destructors of the staged files clear up.
jobs::JobOutcome run_catalog_export(jobs::JobInputs& in) {
    const std::string dest_text = jobs::param_text(in.params, "dest").value_or("");
    Format format = Format::Both;
    // A missing or unknown format name leaves both files selected.
    if (auto f = jobs::param_text(in.params, "format"))
        if (auto r = format_from_name(*f)) format = *r;
    // Redaction is on only for a boolean true; catalog_export below stores a boolean in every
    // case.
    const bool redact = in.params.is_object() && in.params.contains("redact") && in.params["redact"].is_boolean() &&
                        in.params["redact"].get<bool>();
    const int64_t job_id = jobs::param_int(in.params, "job_id").value_or(0);

    auto dest = export_files::check_destination(in.settings, dest_text);
    if (!dest) return jobs::JobOutcome::failed(dest.error());
    // The files are made through this held folder, while the checked path above serves for the
    // names shown in the progress record.
    auto held = export_files::hold_destination(in.settings, dest_text);
    if (!held) {
        if (held.error().unreachable)
            return jobs::JobOutcome::failed(fmt::format("could not create the destination folder: {}", held.error().sentence));
        return jobs::JobOutcome::failed(held.error().sentence);
    }
    const export_files::Folder folder = std::move(*held);

    std::optional<fs::path> csv_path, json_path;
    // Provisional names: job 7 aims at orrerium-catalog-7.csv. If that name is taken, finish picks
    // another, and the path it returns replaces this one in the final record.
    if (format != Format::Json) csv_path = *dest / fmt::format("orrerium-catalog-{}.csv", job_id);
    if (format != Format::Csv) json_path = *dest / fmt::format("orrerium-catalog-{}.json", job_id);

    std::string phase = "preparing";
    uint64_t total = 0, written = 0;
    // Captures by reference, so each call shows the phase, counts and paths of that moment; phase
    // must be set before the call.
    auto record = [&] { return catalog_progress(phase, *dest, format, total, written, csv_path, json_path); };
    in.progress.report(0, 0, record());

    auto count = in.conn.query_int("SELECT COUNT(*) FROM photos");
    if (!count) return jobs::JobOutcome::failed(fmt::format("could not count the catalog: {}", count.error()));
    // A missing or negative count becomes 0 before the cast, which would otherwise turn a negative
    // into a huge total. The total is for progress only; the loop ends when the query has no more
    // rows.
    total = static_cast<uint64_t>(std::max<int64_t>(count->value_or(0), 0));

    AlbumMap albums;
    {
        // Membership is read once, ahead of the rows, so that no query per photo is needed. The
        // order by name, ignoring ASCII case, becomes the order of the albums within each photo's
        // cell.
        auto st = in.conn.prepare(
            "SELECT ap.photo_id, a.name FROM album_photos ap JOIN albums a ON a.id = ap.album_id "
            "ORDER BY ap.photo_id, a.name COLLATE NOCASE");
        if (!st) return jobs::JobOutcome::failed(fmt::format("could not read album membership: {}", st.error()));
        for (;;) {
            auto r = st->step();
            if (!r)
                return jobs::JobOutcome::failed(
                    fmt::format("Orrerium could not read which photos are in which albums: {}", r.error()));
            if (!*r) break;
            albums[st->column_int(0)].push_back(core::utf8_lossy(st->column_text(1)));
        }
    }

    StagedFile csv, json;
    if (csv_path) {
        if (auto c = csv.create(folder, csv_path->filename().string()); !c)
            return jobs::JobOutcome::failed(fmt::format("could not create the CSV file: {}", c.error()));
        std::string header;
        for (std::size_t i = 0; i < kColumns.size(); ++i) header += (i ? "," : "") + std::string(kColumns[i]);
        if (auto w = csv.write(header + "\n"); !w)
            return jobs::JobOutcome::failed(fmt::format("could not write the CSV header: {}", w.error()));
    }
    if (json_path) {
        if (auto c = json.create(folder, json_path->filename().string()); !c)
            return jobs::JobOutcome::failed(fmt::format("could not create the JSON file: {}", c.error()));
        if (auto w = json.write("["); !w)
            return jobs::JobOutcome::failed(fmt::format("could not write the JSON file: {}", w.error()));
    }
    phase = "exporting";
    // Flushed so that the observer finds the header and the opening bracket in the files. A format
    // not asked for has an empty buffer, and flushing it writes nothing.
    if (const auto& observer = files_begun_observer()) {
        (void)csv.flush();
        (void)json.flush();
        observer();
    }

    auto st = in.conn.prepare(kExportQuery);
    if (!st) return jobs::JobOutcome::failed(fmt::format("could not prepare the export query: {}", st.error()));
    uint64_t n = 0;
    std::string line;
    for (;;) {
        // Both requests are read before each row, so at most one row is finished after a request.
        // The written count in the record is that of the last report and may lag behind the rows
        // handled.
        if (*in.stop) {
            csv.discard();
            json.discard();
            phase = "cancelled";
            return jobs::JobOutcome::cancelled(record());
        }
        if (*in.pause) {
            csv.discard();
            json.discard();
            phase = "paused";
            return jobs::JobOutcome::paused(record());
        }
        auto r = st->step();
        if (!r) return jobs::JobOutcome::failed(fmt::format("could not read a catalog row: {}", r.error()));
        if (!*r) break;
        auto row = read_row(*st, in.root, albums);
        if (!row) return jobs::JobOutcome::failed(fmt::format("could not read a catalog row: {}", row.error()));
        if (redact) redact_row(*row);
        // open tells whether this format was asked for, as its file was created above and is not
        // closed until after the loop.
        if (csv.open()) {
            line.clear();
            append_csv_row(line, *row);
            line += '\n';
            if (auto w = csv.write(line); !w)
                return jobs::JobOutcome::failed(fmt::format("could not write to the CSV file: {}", w.error()));
        }
        // The separator goes before each row, not after, so no comma follows the last one. n is
        // raised only after both files have the row, so it is 0 for the first. An empty catalog
        // gives "[", a line end and "]", which is still valid JSON.
        if (json.open())
            if (auto w = json.write((n == 0 ? "\n" : ",\n") + json_row(*row)); !w)
                return jobs::JobOutcome::failed(fmt::format("could not write to the JSON file: {}", w.error()));
        ++n;
        if (n % 500 == 0) {
            if (csv.open()) (void)csv.flush();
            if (json.open()) (void)json.flush();
        }
        // Progress goes out every 2000 rows and at the expected last row: 4500 rows give reports
        // at 2000, 4000 and 4500.
        if (n == total || n % 2000 == 0) {
            written = n;
            in.progress.report(n, total, record());
        }
    }
    // The CSV takes its final name before the JSON is completed. If the JSON then fails, the
    // finished CSV stays where it is.
    if (csv.open()) {
        auto done = csv.finish();
        if (!done) return jobs::JobOutcome::failed(fmt::format("could not finish writing the CSV file: {}", done.error()));
        csv_path = *done;
    }
    if (json.open()) {
        // The closing bracket has to be written before finish, which flushes the buffer and gives
        // up the descriptor.
        auto w = json.write("\n]");
        if (!w) return jobs::JobOutcome::failed(fmt::format("could not finish writing the JSON file: {}", w.error()));
        auto done = json.finish();
        if (!done)
            return jobs::JobOutcome::failed(fmt::format("could not finish writing the JSON file: {}", done.error()));
        json_path = *done;
    }
    phase = "done";
    written = n;
    in.progress.report(n, total, record());
    return jobs::JobOutcome::done(record());
}

void install_catalog_export_body() { jobs::install_program_body("catalog_export:export", &run_catalog_export); }

// Checks the destination before queuing, so the caller hears of an unusable folder at once. The
// job checks it again when it runs, because the folder or the settings may have changed by then.
// Redaction is off unless it is asked for.
Result<int64_t> catalog_export(command::CallContext& ctx, std::string dest, Format format,
                               std::optional<bool> redact) {
    const auto s = ctx.state.settings_copy();
    auto checked = export_files::check_destination(s, dest);
    if (!checked) return fail(checked.error());
    core::Json params = core::Json::object();
    params["dest"] = core::path_text(*checked);
    params["format"] = std::string(format_name(format));
    params["redact"] = redact.value_or(false);
    return jobs::start_job(ctx.state, "catalog_export", std::move(params));
}

}  // namespace catalog_export
