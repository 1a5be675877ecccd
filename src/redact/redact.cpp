#include "redact/redact.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <ctime>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "command/call_context.h"
#include "command/command_table.h"
#include "core/utf8.h"
#include "imaging/decode.h"
#include "imaging/derivatives.h"
#include "library/file_guard.h"
#include "library/proven_read.h"
#include "library/transfer.h"
#include "platform/data_home.h"
#include "platform/durable.h"
#include "queue/queue.h"
#include "redact/writers.h"
#include "library/file_acts.h"
#include "library/intent_progress.h"
#include "library/move_intent.h"
#include "library/own_file.h"
#include "platform/digest.h"

namespace redact {

namespace fs = std::filesystem;
using umbra::redact::Quad;

namespace {

constexpr const char* kTables =
    "CREATE TABLE IF NOT EXISTS redact_ops("
    " id INTEGER PRIMARY KEY,"
    " photo_id INTEGER NOT NULL,"
    " source_abs_path TEXT NOT NULL,"
    " cut_abs_path TEXT NOT NULL,"
    " cut_sha256 TEXT NOT NULL,"
    " quad_json TEXT NOT NULL,"
    " state TEXT NOT NULL DEFAULT 'cut',"
    " pre_hash TEXT NOT NULL DEFAULT '',"
    " pre_size INTEGER NOT NULL DEFAULT 0,"
    " post_hash TEXT NOT NULL DEFAULT '',"
    " post_size INTEGER NOT NULL DEFAULT 0,"
    " at TEXT NOT NULL DEFAULT (datetime('now','localtime')));"
    "CREATE INDEX IF NOT EXISTS idx_redact_ops_photo ON redact_ops(photo_id);"
    // The text read from a photo before its black-out, given back by the undo.
    "CREATE TABLE IF NOT EXISTS redact_saved_text("
    " op_id INTEGER PRIMARY KEY,"
    " photo_id INTEGER NOT NULL,"
    " text TEXT NOT NULL DEFAULT '',"
    " word_count INTEGER NOT NULL DEFAULT 0,"
    " line_count INTEGER NOT NULL DEFAULT 0,"
    " text_density REAL NOT NULL DEFAULT 0,"
    " engine TEXT NOT NULL DEFAULT '',"
    " lang TEXT NOT NULL DEFAULT '',"
    " truncated INTEGER NOT NULL DEFAULT 0,"
    " scanned_at TEXT NOT NULL DEFAULT '',"
    " coverage REAL NOT NULL DEFAULT 0);";

constexpr std::string_view kEngine = "Orrerium redact (RED1); Quad/warp_quad/blacken_quad ported from Quorvel";

Result<double> number_of(const core::Json& v) {
    if (v.is_number()) return v.get<double>();
    return fail(fmt::format("invalid type: {}, expected f64", core::describe_json_value(v)));
}

Result<std::pair<double, double>> point_of(const core::Json& p, std::string_view a, std::string_view b) {
    if (p.is_array()) {
        if (p.size() != 2) return fail(fmt::format("invalid length {}, expected an array of two numbers", p.size()));
        auto x = number_of(p[0]);
        if (!x) return fail(x.error());
        auto y = number_of(p[1]);
        if (!y) return fail(y.error());
        return std::pair{*x, *y};
    }
    if (!p.is_object()) return fail(fmt::format("invalid type: {}, expected a point", core::describe_json_value(p)));
    if (!p.contains(std::string(a))) return fail(fmt::format("missing field `{}`", a));
    if (!p.contains(std::string(b))) return fail(fmt::format("missing field `{}`", b));
    auto x = number_of(p.at(std::string(a)));
    if (!x) return fail(x.error());
    auto y = number_of(p.at(std::string(b)));
    if (!y) return fail(y.error());
    return std::pair{*x, *y};
}

Result<std::array<std::pair<double, double>, 4>> corners_of(const core::Json& v, std::string_view a, std::string_view b) {
    const core::Json* corners = nullptr;
    if (v.is_object()) {
        if (!v.contains("corners")) return fail(std::string("missing field `corners`"));
        corners = &v.at("corners");
    } else if (v.is_array()) {
        if (v.size() != 1) return fail(fmt::format("invalid length {}, expected struct with 1 element", v.size()));
        corners = &v[0];
    } else {
        return fail(fmt::format("invalid type: {}, expected struct with corners", core::describe_json_value(v)));
    }
    if (!corners->is_array()) return fail(fmt::format("invalid type: {}, expected an array of 4 corners", core::describe_json_value(*corners)));
    if (corners->size() != 4) return fail(fmt::format("invalid length {}, expected an array of 4 corners", corners->size()));
    std::array<std::pair<double, double>, 4> out{};
    for (std::size_t i = 0; i < 4; ++i) {
        auto p = point_of((*corners)[i], a, b);
        if (!p) return fail(p.error());
        out[i] = *p;
    }
    return out;
}

std::string lossy(const fs::path& p) { return core::path_text(p); }

bool nothing_at(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() == fs::file_type::not_found;
}

// A cut being written is an act of the one store of acts of two steps (library/move_intent.h):
// recorded before its file is made, under a name of its own (the token), with the bytes it is
// to hold, what that file was made as once made, and what it is once proven, before it takes
// its name. Its place is in the payload, never in the intent's paths, so that a settling without
// the redaction's settler leaves it for one that has it rather than taking it for a move.
constexpr const char* kCutKind = "redact_cut";
constexpr const char* kCutPlace = "cut";

Result<move_intent::Intent> record_cut(catalog::Connection& conn, const fs::path& target, std::string hash,
                                       std::size_t size) {
    move_intent::Intent i;
    i.kind = kCutKind;
    i.content_hash = std::move(hash);
    i.size = size;
    i.payload[kCutPlace] = lossy(target);
    if (auto begun = move_intent::begin(conn, i); !begun) return fail(std::move(begun.error()));
    return i;
}

// What a kill left of a cut being written: its own file at the name it recorded goes, only as
// the file the record tells (what it was made as, what it was proven, or the bytes it was to
// hold; made and cut off before any of that was recorded, only while still empty), and the
// record ends. Another file put at that name since stays, and so does a cut that had already
// taken its name: it is whole, and the user asked for it.
Result<std::string> settle_cut(const move_intent::Intent& i) {
    const auto place = i.payload.find(kCutPlace);
    const fs::path cut = place != i.payload.end() && place->is_string() ? fs::path(place->get<std::string>()) : fs::path();
    if (!cut.is_absolute() || !cut.has_filename() || i.token.empty())
        return fail(std::string("its record does not say which cut it is"));
    std::optional<own_file::Identity> made;
    if (const auto it = i.payload.find(move_intent::kMadeAs); it != i.payload.end() && it->is_string())
        made = own_file::Identity::parse(it->get<std::string>());
    const own_file::Recorded recorded{cut, i.token, i.identity, i.content_hash, made};
    const fs::path staging = own_file::staging_path(cut, i.token);
    const bool staged = !nothing_at(staging);
    // The cut's own folder is the one place the record may act in.
    auto left = file_acts::remove_own_staged(file_guard::Roots::library_only(cut.parent_path()), recorded, i.size, "");
    if (!left) return fail(std::move(left.error()));
    if (*left) return fmt::format("redaction: {}", **left);
    if (staged)
        return fmt::format("redaction: removed {}, a cut a crash interrupted before it took its name", lossy(staging));
    if (i.identity && own_file::inspect(recorded).found == own_file::Inspection::Found::Placed)
        return fmt::format("redaction: {}, a cut a crash interrupted after it took its name, stays", lossy(cut));
    return fmt::format("redaction: a cut a crash interrupted had left nothing beside {}", lossy(cut));
}

}  // namespace

// ---- records --------------------------------------------------------------------------------

Result<Quad> read_quad_json(std::string_view text) {
    core::Json v;
    try {
        v = core::Json::parse(text);
    } catch (const core::Json::exception& e) {
        return fail(core::strip_json_exception_prefix(e.what()));
    }
    auto c = corners_of(v, "x", "y");
    if (!c) return fail(c.error());
    Quad q;
    for (std::size_t i = 0; i < 4; ++i) q.p[i] = {(*c)[i].first, (*c)[i].second};
    return q;
}

core::Json quad_value(const Quad& q) {
    core::Json corners = core::Json::array();
    for (const auto& p : q.p) {
        core::Json point = core::Json::object();
        point["x"] = p.x;
        point["y"] = p.y;
        corners.push_back(std::move(point));
    }
    core::Json out = core::Json::object();
    out["corners"] = std::move(corners);
    return out;
}

std::string quad_json(const Quad& q) {
    // Always written with a fraction so the numbers read back as floating point.
    std::string s = "{\"corners\":[";
    for (std::size_t i = 0; i < 4; ++i) {
        if (i) s += ',';
        const auto num = [](double v) {
            std::string t = fmt::format("{}", v);
            if (t.find_first_of(".eEn") == std::string::npos) t += ".0";
            return t;
        };
        s += "{\"x\":" + num(q.p[i].x) + ",\"y\":" + num(q.p[i].y) + "}";
    }
    return s + "]}";
}

Status ensure_tables(catalog::Connection& conn) { return conn.exec(kTables); }

Result<OpsCatalog> open_ops_catalog(const command::State& state) {
    settings::Settings s = state.settings_copy();
    if (!s.library_root || s.library_root->empty()) return fail(std::string("Set a library folder in Settings first."));
    const fs::path root(*s.library_root);
    auto conn = catalog::open_catalog(root);
    if (!conn) return fail(std::move(conn.error()));
    if (auto made = ensure_tables(*conn); !made) return fail(std::move(made.error()));
    return OpsCatalog{root, std::move(*conn), std::move(s)};
}

Result<RedactPhotoRow> photo_row(catalog::Connection& conn, int64_t photo_id) {
    const std::string gone = "That photo is no longer in the catalog.";
    auto q = conn.prepare(
        "SELECT rel_path, original_name, is_video, raw_linked, original_abs_path, COALESCE(taken_at,''), "
        "COALESCE(orientation,1) FROM photos WHERE id=?1");
    if (!q) return fail(gone);
    q->bind(1, photo_id);
    auto row = q->step();
    if (!row || !*row || q->is_null(0) || q->is_null(1)) return fail(gone);
    RedactPhotoRow r;
    r.rel_path = q->column_text(0);
    r.original_name = q->column_text(1);
    r.is_video = !q->is_null(2) && q->column_int(2) != 0;
    r.raw_linked = !q->is_null(3) && q->column_int(3) != 0;
    r.original_abs_path = q->column_opt_text(4);
    r.taken_at = q->column_text(5);
    const int64_t o = q->is_null(6) ? 1 : q->column_int(6);
    r.orientation = o >= 1 && o <= 8 ? o : 1;
    return r;
}

Quad stored_quad(const Quad& up, int64_t o, double ws, double hs) {
    Quad s;
    for (std::size_t i = 0; i < 4; ++i) {
        const double x = up.p[i].x, y = up.p[i].y;
        switch (o) {
            case 2: s.p[i] = {ws - x, y}; break;
            case 3: s.p[i] = {ws - x, hs - y}; break;
            case 4: s.p[i] = {x, hs - y}; break;
            case 5: s.p[i] = {y, x}; break;
            case 6: s.p[i] = {y, hs - x}; break;
            case 7: s.p[i] = {ws - y, hs - x}; break;
            case 8: s.p[i] = {ws - y, x}; break;
            default: s.p[i] = {x, y}; break;
        }
    }
    return s;
}

namespace {
std::string_view file_part(std::string_view name) {
    const auto slash = name.find_last_of("/\\");
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}
}  // namespace

std::string cut_file_stem(std::string_view original_name) {
    const std::string_view name = file_part(original_name);
    if (name.empty() || name == "." || name == ".." || !core::utf8_valid(name)) return "photo";
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::string(name);
    return std::string(name.substr(0, dot));
}

std::string name_extension(std::string_view original_name) {
    const std::string_view name = file_part(original_name);
    if (name == "..") return {};
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    std::string ext(name.substr(dot + 1));
    if (!core::utf8_valid(ext)) return {};
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

// ---- redact_photo_info ----------------------------------------------------------------------

Result<core::Json> redact_photo_info(command::CallContext& ctx, int64_t photo_id) {
    auto lib = open_ops_catalog(ctx.state);
    if (!lib) return fail(std::move(lib.error()));
    auto row = photo_row(lib->conn, photo_id);
    if (!row) return fail(std::move(row.error()));
    core::Json view = nullptr;
    if (!row->is_video) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto made = derivatives::ensure_screen_derivative(lib->conn, lib->root, lib->settings, photo_id);
            if (!made) break;
            if (made->kind == derivatives::ScreenCopyOutcome::Kind::Path) view = lossy(made->path);
            if (made->kind != derivatives::ScreenCopyOutcome::Kind::Retry) break;
        }
    }
    core::Json out = core::Json::object();
    out["name"] = row->original_name;
    out["view_path"] = view;
    out["is_video"] = row->is_video;
    return out;
}

// ---- redact_cut -----------------------------------------------------------------------------

Result<core::Json> redact_cut(command::CallContext& ctx, int64_t photo_id, QuadDto dto) {
    auto lib = open_ops_catalog(ctx.state);
    if (!lib) return fail(std::move(lib.error()));
    auto home = platform::data_home_dir();
    if (!home) return fail(std::move(home.error()));
    const fs::path cuts = *home / "redact-cuts";
    auto row = photo_row(lib->conn, photo_id);
    if (!row) return fail(std::move(row.error()));
    if (row->is_video) return fail(std::string("Orrerium can cut a region out of a photograph, not a video."));
    if (decode::is_raw_extension(row->raw_linked, name_extension(row->original_name)))
        return fail(std::string(
            "Orrerium cannot cut a region out of a camera RAW file yet: the picture on screen is the RAW's own preview, "
            "and cutting from the file itself would give a tiny thumbnail from the wrong part of it. Your best copy has "
            "not been touched."));
    const fs::path source = lib->root / row->rel_path;
    // The cut is made from the photo's own bytes, proven by its row and read once: the pixels
    // cut, the details the cut carries and the hash it records of its source are those bytes,
    // never a second reading of a path someone may have swapped meanwhile.
    auto from = proven_read::photo_source(lib->conn, file_guard::Roots::of(lib->root, ctx.state.settings_copy()),
                                          photo_id);
    if (!from) return fail(std::move(from.error()));
    auto held = proven_read::read(*from, file_guard::Act::Examine);
    if (!held) {
        if (held.error().kind == file_guard::Refusal::Kind::Missing)
            return fail(lossy(source) + " is not on disk any more.");
        return fail(held.error().sentence);
    }
    auto decoded = decode::decode_held(*held);
    if (!decoded)
        return fail("Orrerium could not open " + lossy(source) + " to cut from it (" + decoded.error().sentence() + ").");
    const double ws = decoded->width, hs = decoded->height;
    const umbra::Picture upright = umbra::to_rgb8(umbra::apply_exif_orientation(std::move(*decoded), static_cast<uint32_t>(row->orientation)));
    // The overlay keeps every corner on the picture; a corner off it (or not a number) is
    // refused rather than cut from the pixels along the edge.
    for (const auto& [u, v] : dto.corners)
        if (!std::isfinite(u) || !std::isfinite(v) || u < 0.0 || u > 1.0 || v < 0.0 || v > 1.0)
            return fail(std::string("That selection reaches outside the picture. Draw the box on the photo itself."));
    Quad up;
    for (std::size_t i = 0; i < 4; ++i) up.p[i] = {dto.corners[i].first * upright.width, dto.corners[i].second * upright.height};
    if (!umbra::redact::quad_is_usable(up)) return fail(std::string("That selection is too small to cut out. Draw a bigger box."));
    auto warped = umbra::redact::warp_quad(upright.data, upright.width, upright.height, up);
    if (!warped) return fail(std::string("Orrerium could not cut that region out. Draw a larger, less narrow box."));
    const Quad stored = stored_quad(up, row->orientation, ws, hs);
    auto read = library::read_file_hashed(held->path(), UINT64_MAX);
    if (!read) return fail("Orrerium could not read " + lossy(source) + " to cut from it (" + read.error().message + ").");
    // The saved cut keeps the region as drawn: its top edge runs from the first corner to the second.
    umbra::Picture cut;
    if (warped->turned == 90) {
        const uint32_t ow = warped->width, oh = warped->height;
        cut.width = oh;
        cut.height = ow;
        cut.data.resize(warped->rgb.size());
        for (uint32_t y = 0; y < oh; ++y)
            for (uint32_t x = 0; x < ow; ++x) {
                const uint32_t nx = y, ny = ow - 1 - x;
                std::memcpy(cut.data.data() + (std::size_t{ny} * cut.width + nx) * 3, warped->rgb.data() + (std::size_t{y} * ow + x) * 3, 3);
            }
    } else {
        cut.width = warped->width;
        cut.height = warped->height;
        cut.data = std::move(warped->rgb);
    }
    cut.layout = umbra::PixelLayout::Rgb8;
    auto jpeg = make_cut_jpeg(cut, read->bytes, row->taken_at);
    if (!jpeg) return fail(std::move(jpeg.error()));

    // The cuts folder is the program's own, in its data home, reached without following a link.
    auto cuts_folder = file_acts::own_record_folder(*home, "redact-cuts", true, true);
    if (!cuts_folder) return fail("Orrerium could not create " + lossy(cuts) + " (" + cuts_folder.error() + ").");
    std::error_code ec;
    const std::string stem = cut_file_stem(row->original_name);
    // The first free number, placed without replacing anything: a name taken meanwhile (or
    // every numbered name taken) moves on to the next candidate.
    fs::path cut_path;
    const std::string_view bytes(reinterpret_cast<const char*>(jpeg->data()), jpeg->size());
    bool placed = false;
    std::string last_error;
    // The cuts folder, held from here on: each cut is made, proven and given its name through it.
    auto into = library::HeldFolder::open(cuts);
    if (!into) return fail("Orrerium could not open " + lossy(cuts) + " (" + std::strerror(into.error()) + ").");
    const std::string cut_hash = platform::blake3_hex(std::span<const uint8_t>(jpeg->data(), jpeg->size()));
    const auto try_place = [&](const fs::path& target) -> int {
        // Written under a name of the cut's own, recorded first, and given its real name only
        // where nothing stands: nothing in the folder is ever written over or removed.
        auto recorded = record_cut(lib->conn, target, cut_hash, jpeg->size());
        if (!recorded) {
            last_error = "Orrerium could not record the cut before writing it (" + recorded.error() + ").";
            return -1;
        }
        report_step("cut recorded");
        const int64_t intent_id = recorded->id;
        const std::string name = target.filename().string();
        auto written = own_file::write_owned_as_made(
            *into, name, recorded->token, bytes,
            [&](const own_file::Identity& made) -> Status {
                // Without a birth time what it was made as tells it from nothing: it is then told,
                // while still empty, as a file made and never recorded.
                if (made.birth_ns) {
                    recorded->payload[move_intent::kMadeAs] = made.text();
                    if (auto noted = move_intent::record_progress(lib->conn, intent_id, recorded->payload); !noted)
                        return noted;
                }
                report_step("cut made");
                return {};
            },
            [&](const own_file::Identity& proven) -> Status {
                // The cut as proven, the identity it keeps once renamed: the launch removes a
                // file at its staging name only as that very file.
                if (auto noted = move_intent::note_identity(lib->conn, intent_id, proven); !noted) return noted;
                report_step("cut written");
                return {};
            });
        if (written) report_step("cut placed");
        // Its record ends once the cut has its name or its own file is gone; a staging file the
        // failure could not take away keeps it, for the launch, which removes that very file.
        if (written || nothing_at(own_file::staging_path(target, recorded->token)))
            (void)move_intent::complete(lib->conn, intent_id);
        if (!written) {
            if (written.error().kind == own_file::PlaceFailure::Taken) return 0;
            last_error = "Orrerium could not save " + lossy(target) + " (" + written.error().message + ").";
            return -1;
        }
        cut_path = target;
        return 1;
    };
    // A name is free only while its side file's is too: the note an earlier cut left beside
    // itself (its cut imported elsewhere or removed since) is never written over.
    const auto taken = [&](const fs::path& candidate) {
        for (const fs::path& p : {candidate, fs::path(candidate.string() + ".redact.json")})
            if (fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec) return true;
        return false;
    };
    for (int n = 1; n <= 9999 && !placed; ++n) {
        const fs::path candidate = cuts / fmt::format("{}-cut-{}.jpg", stem, n);
        if (taken(candidate)) continue;
        const int r = try_place(candidate);
        if (r < 0) return fail(last_error);
        placed = r == 1;
    }
    for (int extra = 0; !placed && extra < 1000; ++extra) {
        const auto now = static_cast<long long>(std::time(nullptr));
        const fs::path candidate = cuts / (extra == 0 ? fmt::format("{}-cut-{}.jpg", stem, now)
                                                      : fmt::format("{}-cut-{}-{}.jpg", stem, now, extra));
        if (taken(candidate)) continue;
        const int r = try_place(candidate);
        if (r < 0) return fail(last_error);
        placed = r == 1;
    }
    if (!placed) return fail("Orrerium could not save a cut in " + lossy(cuts) + " (every name is taken).");

    auto hashed = library::hash_file(cut_path);
    if (!hashed)
        return fail("Orrerium wrote " + lossy(cut_path) + " but could not read it back to verify it (" + hashed.error().message + ").");
    const std::string hex = library::hash_hex(*hashed);

    core::Json side = core::Json::object();
    side["cut_from_name"] = row->original_name;
    side["cut_from_photo_id"] = photo_id;
    side["engine"] = kEngine;
    side["note"] = "cut from " + row->original_name;
    side["orientation"] = row->orientation;
    side["quad"] = quad_value(up);
    side["quad_frame"] = "upright";
    side["sha256"] = hex;
    {
        // Beside the cut, in the folder held: a note for whoever finds the cut, never a photo's
        // file, made new (a note standing at its name since the name was chosen stays as it is).
        (void)cuts_folder->write_new_file(cut_path.filename().string() + ".redact.json", side.dump());
    }

    auto ins = lib->conn.prepare(
        "INSERT INTO redact_ops(photo_id, source_abs_path, cut_abs_path, cut_sha256, quad_json, state, pre_hash, pre_size) "
        "VALUES (?1, ?2, ?3, ?4, ?5, 'cut', ?6, ?7)");
    if (!ins) return fail(std::move(ins.error()));
    // The bytes the region was cut from: the black-out paints only those.
    ins->bind(1, photo_id).bind(2, lossy(source)).bind(3, lossy(cut_path)).bind(4, hex).bind(5, quad_json(stored));
    ins->bind(6, library::hash_hex(read->digest)).bind(7, static_cast<int64_t>(read->bytes.size()));
    if (auto done = ins->run(); !done) return fail(std::move(done.error()));
    const int64_t op_id = lib->conn.last_insert_rowid();

    // The cuts folder is Orrerium's own, inside its data folder, which the queue's place rules
    // refuse for folders the user picks; it holds nothing but cuts, so it is queued as it is.
    std::string note;
    const std::string cuts_text = lossy(cuts);
    if (auto inserted = queue::insert_folder_row(lib->conn, cuts_text); !inserted)
        note = "The cut is saved at " + lossy(cut_path) + " but Orrerium could not queue it for import: " + inserted.error();
    else if (inserted->id)
        note = "This cut is queued to come into your library. Open Import and press Start scan.";
    else
        note = "This cut is already queued to come into your library. Open Import and press Start scan.";

    core::Json out = core::Json::object();
    out["op_id"] = op_id;
    out["cut_path"] = lossy(cut_path);
    out["cut_name"] = core::path_text(cut_path.filename());
    out["cut_sha256"] = hex;
    out["note"] = note;
    return out;
}

void register_cut_settler() {
    move_intent::register_launch_settler_saying(
        kCutKind, [](catalog::Connection&, const file_guard::Roots&, const move_intent::Intent& i) { return settle_cut(i); });
}

void register_commands(command::CommandTable& table) {
    table.bind<&redact_photo_info>("redact_photo_info");
    table.bind<&redact_cut>("redact_cut");
    table.bind<&redact_blacken>("redact_blacken");
    table.bind<&redact_undo_last>("redact_undo_last");
}

}  // namespace redact

Result<redact::QuadDto> command::ArgCodec<redact::QuadDto>::read(const core::Json& v) {
    auto c = redact::corners_of(v, "u", "v");
    if (!c) return fail(c.error());
    return redact::QuadDto{*c};
}
