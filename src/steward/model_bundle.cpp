/*
 * Decides whether a signed model bundle held in memory may be accepted, and gives its version or
 * the first reason to refuse it. The signature covers the manifest's bytes, and the manifest in
 * turn vouches for the files by their digests, so the check runs from key to signature to manifest
 * to files and ends with the program version. Field tables drive the reading of the manifest, with
 * nested objects and maps going through small readers of their own. Nothing is written and no
 * state is shared between calls.
 */
#include "steward/model_bundle.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <set>

#include "core/strict_json.h"
#include "platform/digest.h"
#include "steward/steward_consume.h"
#include "updates/updater.h"

namespace steward {

namespace {

using strict_json::Cursor;
using strict_json::read_member;
using strict_json::RecordField;

// A JSON object read as a map: any keys, each value read as T; a key again replaces it.
template <class T>
Status read_map(const Cursor& c, std::map<std::string, T>& out) {
    if (!c.value().is_object()) return fail(c.invalid_type("a map"));
    // Filled on the side and moved over at the end, so a value that fails to read leaves `out` as
    // it was.
    std::map<std::string, T> map;
    std::size_t i = 0;
    for (auto it = c.value().begin(); it != c.value().end(); ++it, ++i) {
        T value{};
        if (auto ok = strict_json::read(c.child(i, it.value()), value); !ok) return ok;
        map[it.key()] = std::move(value);
    }
    out = std::move(map);
    return {};
}

// A record here is an object only; the array form some records allow is not one.
template <class Rec, std::size_t N>
Status read_object(const Cursor& c, std::string_view name, const RecordField<Rec> (&fields)[N], Rec& out) {
    if (!c.value().is_object()) return fail(c.invalid_type("struct " + std::string(name)));
    return strict_json::read_fields<Rec>(c, name, fields, out);
}

constexpr RecordField<ModelMetrics> kMetricsFields[] = {
    {"held_out_accuracy", true, read_member<&ModelMetrics::held_out_accuracy>},
    {"per_category", false, [](const Cursor& c, ModelMetrics& m) { return read_map(c, m.per_category); }},
};

constexpr RecordField<ModelFileSpec> kFileFields[] = {
    {"name", true, read_member<&ModelFileSpec::name>},
    {"bytes", true, read_member<&ModelFileSpec::bytes>},
    {"sha256", true, read_member<&ModelFileSpec::sha256>},
};

Status read_file_spec(const Cursor& c, ModelFileSpec& f) { return read_object(c, "ModelFileSpec", kFileFields, f); }

// `metrics` and the entries of `files` go through read_object, so the array form is refused for
// them as it is for the manifest itself. Names here are the exact JSON member names.
constexpr RecordField<ModelManifest> kManifestFields[] = {
    {"format", true, read_member<&ModelManifest::format>},
    {"model_version", true, read_member<&ModelManifest::model_version>},
    {"trained_at", true, read_member<&ModelManifest::trained_at>},
    {"trained_on", true, read_member<&ModelManifest::trained_on>},
    {"base", true, read_member<&ModelManifest::base>},
    {"categories", true, read_member<&ModelManifest::categories>},
    {"parcels_used", true, read_member<&ModelManifest::parcels_used>},
    {"items_used", true, read_member<&ModelManifest::items_used>},
    {"by_category_used", false, [](const Cursor& c, ModelManifest& m) { return read_map(c, m.by_category_used); }},
    {"metrics", true,
     [](const Cursor& c, ModelManifest& m) { return read_object(c, "ModelMetrics", kMetricsFields, m.metrics); }},
    {"min_app", true, [](const Cursor& c, ModelManifest& m) { return read_map(c, m.min_app); }},
    {"files", true,
     [](const Cursor& c, ModelManifest& m) { return strict_json::read_sequence_with(c, m.files, read_file_spec); }},
    {"notes", true, read_member<&ModelManifest::notes>},
};

// A dotted version as numbers, or none when a part is not digits with at most one leading "+".
std::optional<std::vector<uint64_t>> dotted_parts(std::string_view text) {
    std::vector<uint64_t> parts;
    for (;;) {
        const auto dot = text.find('.');
        // Without a further dot, substr takes all the rest, which makes the last part. "+1.02"
        // gives {1, 2}; "", "1." and "1..2" each have an empty part and give none.
        std::string_view part = text.substr(0, dot);
        if (part.starts_with('+')) part.remove_prefix(1);
        if (part.empty()) return std::nullopt;
        uint64_t v = 0;
        auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
        // from_chars takes no sign for an unsigned number, so "-1" and "++1" fail here, as does a
        // number too large for 64 bits. The check on `p` refuses digits followed by something
        // else, such as "5rc".
        if (ec != std::errc() || p != part.data() + part.size()) return std::nullopt;
        parts.push_back(v);
        if (dot == std::string_view::npos) return parts;
        text.remove_prefix(dot + 1);
    }
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// The manifest's messages write a whole floating-point value with its decimal point
// ("floating point `10.0`"), so that it reads as the fraction it was refused for.
std::string with_decimal_point(std::string message) {
    constexpr std::string_view lead = "floating point `";
    const auto at = message.find(lead);
    if (at == std::string::npos) return message;
    const auto start = at + lead.size();
    const auto end = message.find('`', start);
    if (end == std::string::npos) return message;
    const std::string_view number(message.data() + start, end - start);
    // Only a number of bare digits and minus signs gets the suffix: `10` becomes `10.0`, while
    // `1.5` and `1e30` stay as they are. `number` looks into `message`, so it must not be used
    // after the insert, which may move the text.
    if (number.find_first_not_of("-0123456789") == std::string_view::npos && !number.empty()) message.insert(end, ".0");
    return message;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
    std::array<uint8_t, 32> digest{};
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr);
    return platform::to_hex(digest);
}

Result<ModelManifest> read_manifest(std::string_view bytes) {
    auto doc = strict_json::parse(bytes, strict_json::ParseOptions{strict_json::kMaxDepth, true});
    if (!doc) return fail(std::move(doc.error()));
    ModelManifest m;
    // Faults of the record's shape pass through with_decimal_point; faults of the JSON itself were
    // returned above unchanged. A manifest filled only in part is dropped with the error.
    if (auto ok = read_object(Cursor(*doc), "ModelManifest", kManifestFields, m); !ok)
        return fail(with_decimal_point(std::move(ok.error())));
    return m;
}

bool app_version_satisfies(std::string_view required) {
    const auto running = dotted_parts(kRunningVersion);
    const auto wanted = dotted_parts(required);
    if (!running || !wanted) return false;
    const std::size_t n = std::max(running->size(), wanted->size());
    for (std::size_t i = 0; i < n; ++i) {
        const uint64_t r = i < running->size() ? (*running)[i] : 0;
        const uint64_t w = i < wanted->size() ? (*wanted)[i] : 0;
        if (r != w) return r > w;
    }
    return true;
}

std::expected<int64_t, BundleError> verify_model_bundle(std::string_view manifest, std::string_view signature_text,
                                                        std::span<const BundleEntry> entries) {
    using Kind = BundleError::Kind;
    auto refuse = [](Kind kind, std::string text = {}, std::string required = {}) {
        return std::unexpected(BundleError{kind, std::move(text), std::move(required)});
    };
    const auto key = steward_consume::model_key();
    if (!key) return refuse(Kind::BadSignature);
    // The signature is checked over the manifest exactly as given, before any of it is parsed. The
    // caller must pass the stored bytes untouched: reformatted JSON with the same meaning would
    // fail.
    const auto signature = updater::read_signature(signature_text);
    if (!signature || !updater::signature_holds(manifest, *signature, *key, updater::Legacy::Refused))
        return refuse(Kind::BadSignature);

    auto m = read_manifest(manifest);
    if (!m) return refuse(Kind::ManifestUnreadable, m.error());
    if (m->format != kManifestFormat)
        return refuse(Kind::ManifestUnreadable,
                      "format \"" + m->format + "\", expected \"" + std::string(kManifestFormat) + "\"");
    // With an empty list the digest loop below would pass without having checked anything.
    if (m->files.empty()) return refuse(Kind::ManifestUnreadable, "names zero files \u2014 nothing to verify");

    // The search below stops at the first entry of a name, so a second one under the same name
    // would go unchecked; that is why duplicates are refused first. The views borrow from
    // `entries`, which outlives the set.
    std::set<std::string_view> names;
    for (const BundleEntry& e : entries)
        if (!names.insert(e.name).second) return refuse(Kind::DuplicateEntry, e.name);

    for (const ModelFileSpec& f : m->files) {
        const auto found =
            std::find_if(entries.begin(), entries.end(), [&](const BundleEntry& e) { return e.name == f.name; });
        if (found == entries.end()) return refuse(Kind::FileMissing, f.name);
        // sha256_hex writes lower case, while a manifest may spell the same digest in capitals, so
        // case is ignored.
        if (!same_ignoring_ascii_case(f.sha256, sha256_hex(found->bytes))) return refuse(Kind::ChecksumMismatch);
    }

    const auto program = m->min_app.find("orrerium");
    // A model that is silent about this program is refused, not taken to fit every version.
    if (program == m->min_app.end()) return refuse(Kind::NoMinApp);
    if (!app_version_satisfies(program->second)) return refuse(Kind::AppTooOld, {}, program->second);
    return m->model_version;
}

}  // namespace steward
