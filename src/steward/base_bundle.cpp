/*
 * Reads, writes and seals the base model's JSON text. Reading parses it strictly, fills a bundle
 * through a table of field readers, then checks format, format version and checksum in that order.
 * The checksum is computed from the parsed values and not from the file's bytes, so spacing and
 * member order in the file do not affect it, while the exact text that `canonical_text`,
 * `json_string` and `weight_text` produce does. Changing that text would make bundles sealed
 * earlier fail to read.
 */
#include "steward/base_bundle.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/strict_json.h"
#include "platform/digest.h"

namespace steward {

namespace {

using strict_json::Cursor;

constexpr std::size_t kDepth = 127;

// Fills a local list and replaces `out` only once every pair has been read, so a failure leaves
// `out` as it was. An empty array is accepted, and pairs keep their order, repeated names
// included.
Status read_pairs(const Cursor& c, NamedWeights& out) {
    if (!c.value().is_array()) return fail(c.invalid_type("a sequence of [name, weight] pairs"));
    NamedWeights pairs;
    std::size_t i = 0;
    for (const core::Json& item : c.value()) {
        const Cursor pair = c.child(i++, item);
        if (!item.is_array()) return fail(pair.invalid_type("a [name, weight] pair"));
        if (item.size() != 2)
            return fail(pair.located(fmt::format("invalid length {}, expected a [name, weight] pair", item.size())));
        std::string name;
        float weight = 0;
        if (auto ok = strict_json::read(pair.child(0, item[0]), name); !ok) return ok;
        // A weight beyond the float range is written back as null (it has no number text); reading
        // that null again keeps a bundle this program wrote readable, under the same checksum.
        if (item[1].is_null()) weight = std::numeric_limits<float>::quiet_NaN();
        else if (auto ok = strict_json::read(pair.child(1, item[1]), weight); !ok) return ok;
        pairs.emplace_back(std::move(name), weight);
    }
    out = std::move(pairs);
    return {};
}

// `read_json` requires every key in the table built from this type and refuses a second
// occurrence. A member added there must also go into `canonical_text` and `pretty_text`, or it
// would stay outside the checksum and be missing from written files, which could then not be read
// back.
struct BodyField {
    std::string_view key;
    Status (*read)(const Cursor&, BaseBundle&);
};
constexpr BodyField kBody[] = {
    {"format", [](const Cursor& c, BaseBundle& b) { return strict_json::read(c, b.format); }},
    {"format_version", [](const Cursor& c, BaseBundle& b) { return strict_json::read(c, b.format_version); }},
    {"domain", [](const Cursor& c, BaseBundle& b) { return strict_json::read(c, b.domain); }},
    {"version", [](const Cursor& c, BaseBundle& b) { return strict_json::read(c, b.version); }},
    {"trained_at", [](const Cursor& c, BaseBundle& b) { return strict_json::read(c, b.trained_at); }},
    {"trained_on_events", [](const Cursor& c, BaseBundle& b) { return strict_json::read(c, b.trained_on_events); }},
    {"axis", [](const Cursor& c, BaseBundle& b) { return read_pairs(c, b.axis); }},
    {"restraint", [](const Cursor& c, BaseBundle& b) { return read_pairs(c, b.restraint); }},
};

Result<BaseBundle> read_json(std::string_view bytes) {
    auto doc = strict_json::parse(bytes, strict_json::ParseOptions{kDepth, true});
    if (!doc) return fail(std::move(doc.error()));
    const Cursor top(*doc);
    if (!doc->value.is_object()) return fail(top.invalid_type("struct BaseBundle"));
    BaseBundle b;
    // The seal is looked at first: a text without one is not a bundle, whatever else it holds.
    // A key of the bundle's own given twice is refused; any other may repeat.
    if (const auto* marks = top.marks(); marks && marks->repeated) {
        for (const auto& rep : *marks->repeated) {
            bool known = rep.key == "checksum";
            for (const auto& f : kBody) known = known || f.key == rep.key;
            if (known) return fail(strict_json::at_position("duplicate field `" + rep.key + "`", rep.at));
        }
    }
    bool sealed = false;
    std::size_t i = 0;
    // `i` counts every member, skipped ones too, because `child` is given the member's position in
    // the object along with its value.
    for (auto it = doc->value.begin(); it != doc->value.end(); ++it, ++i) {
        if (it.key() != "checksum") continue;
        const Cursor member = top.child(i, it.value());
        if (sealed) return fail(member.located("duplicate field `checksum`"));
        if (auto ok = strict_json::read(member, b.checksum); !ok) return fail(std::move(ok.error()));
        sealed = true;
    }
    if (!sealed) return fail(top.located("missing field `checksum`"));
    bool seen[std::size(kBody)] = {};
    i = 0;
    // Second pass, for the body. A key that matches no table row runs through the inner loop
    // without effect, so extra members do not stop a read.
    for (auto it = doc->value.begin(); it != doc->value.end(); ++it, ++i) {
        for (std::size_t f = 0; f < std::size(kBody); ++f) {
            if (kBody[f].key != it.key()) continue;
            const Cursor member = top.child(i, it.value());
            if (seen[f]) return fail(member.located("duplicate field `" + it.key() + "`"));
            seen[f] = true;
            if (auto ok = kBody[f].read(member, b); !ok) return fail(std::move(ok.error()));
        }
    }
    // Reports the first missing key in table order: a text lacking both `axis` and `domain` is
    // refused for `domain`.
    for (std::size_t f = 0; f < std::size(kBody); ++f)
        if (!seen[f]) return fail(top.located("missing field `" + std::string(kBody[f].key) + "`"));
    return b;
}

void append_pairs(std::string& out, const NamedWeights& pairs) {
    out += '[';
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (i) out += ',';
        out += '[' + json_string(pairs[i].first) + ',' + weight_text(pairs[i].second) + ']';
    }
    out += ']';
}

// The indents are fixed for a list one level inside the object: four spaces for a pair, six for
// its parts. An empty list comes out as `[]` on one line.
void append_pretty_pairs(std::string& out, const NamedWeights& pairs) {
    out += '[';
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        out += "\n    [\n      " + json_string(pairs[i].first) + ",\n      " + weight_text(pairs[i].second) + "\n    ]";
        if (i + 1 < pairs.size()) out += ',';
    }
    if (!pairs.empty()) out += "\n  ";
    out += ']';
}

}  // namespace

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
        // Compared unsigned, since where `char` is signed the bytes of a non-ASCII character are
        // negative and would pass for control characters below 0x20.
        const auto u = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (u < 0x20) out += fmt::format("\\u00{:02x}", u);
                else out += ch;
        }
    }
    return out + '"';
}

// Takes the shortest digits and the exponent from `to_chars`, then lays them out itself: 120 gives
// digits `12` and exponent 2, and the branches at the end only place the point, the zeros or the
// exponent.
std::string weight_text(float weight) {
    if (!std::isfinite(weight)) return "null";
    // The sign is set aside first so that the digits come from the absolute value; negative zero
    // keeps it and becomes `-0.0`.
    std::string out = std::signbit(weight) ? "-" : "";
    if (weight == 0.0f) return out + "0.0";
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(weight), std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));  // "d.ddde+XX"
    const auto e_at = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_at))
        if (c != '.') digits += c;
    int exponent = 0;
    std::string_view exp_text = sci.substr(e_at + 1);
    // `from_chars` does not accept a leading plus, and `exponent` would stay 0.
    if (exp_text.starts_with('+')) exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    const auto n = static_cast<int>(digits.size());
    if (exponent >= -6 && exponent <= 12) {
        // Whole numbers: `12` with exponent 2 needs three digits before the point, so one zero is
        // added for `120.0`.
        if (n <= exponent + 1) return out + digits + std::string(static_cast<std::size_t>(exponent + 1 - n), '0') + ".0";
        // The point falls inside the digits: `125` with exponent 1 becomes `12.5`.
        if (exponent >= 0)
            return out + digits.substr(0, static_cast<std::size_t>(exponent + 1)) + "." +
                   digits.substr(static_cast<std::size_t>(exponent + 1));
        // Below one, the exponent sets the zeros after the point: `5` with exponent -2 needs one,
        // giving `0.05`.
        return out + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    }
    out += digits[0];
    if (n > 1) out += "." + digits.substr(1);
    return out + "e" + (exponent < 0 ? "-" : "+") + std::to_string(std::abs(exponent));
}

std::string canonical_text(const BaseBundle& b) {
    std::string out = "{\"format\":" + json_string(b.format) + ",\"format_version\":" + std::to_string(b.format_version) +
                      ",\"domain\":" + json_string(b.domain) + ",\"version\":" + json_string(b.version) +
                      ",\"trained_at\":" + json_string(b.trained_at) +
                      ",\"trained_on_events\":" + std::to_string(b.trained_on_events) + ",\"axis\":";
    append_pairs(out, b.axis);
    out += ",\"restraint\":";
    append_pairs(out, b.restraint);
    return out + '}';
}

std::string body_checksum(const BaseBundle& b) {
    platform::Blake3 h;
    h.update(std::string_view(canonical_text(b)));
    return h.hex();
}

// After a change to the body, `b.checksum` has to be set from `body_checksum` before this call, or
// `read_base_bundle` refuses the result.
std::string pretty_text(const BaseBundle& b) {
    std::string out = "{\n  \"format\": " + json_string(b.format) + ",\n  \"format_version\": " +
                      std::to_string(b.format_version) + ",\n  \"domain\": " + json_string(b.domain) +
                      ",\n  \"version\": " + json_string(b.version) + ",\n  \"trained_at\": " + json_string(b.trained_at) +
                      ",\n  \"trained_on_events\": " + std::to_string(b.trained_on_events) + ",\n  \"axis\": ";
    append_pretty_pairs(out, b.axis);
    out += ",\n  \"restraint\": ";
    append_pretty_pairs(out, b.restraint);
    return out + ",\n  \"checksum\": " + json_string(b.checksum) + "\n}";
}

Result<BaseBundle> read_base_bundle(std::string_view bytes) {
    auto bundle = read_json(bytes);
    if (!bundle) return fail("not a readable base model: " + bundle.error());
    if (bundle->format != kBaseFormat)
        return fail("not a Steward base model: the file says its format is \"" + bundle->format + "\", expected \"" +
                    std::string(kBaseFormat) + "\"");
    // Compared before the checksum, so a file of version 2 gets the advice to update instead of
    // being reported as edited.
    if (bundle->format_version > kBaseFormatVersion)
        return fail(fmt::format("this base model was written in format version {} and this build reads up to version {}. "
                                "Update the app before installing it.",
                                bundle->format_version, kBaseFormatVersion));
    const std::string computed = body_checksum(*bundle);
    if (computed != bundle->checksum)
        return fail("this base model has been truncated or edited: its checksum says " + bundle->checksum +
                    " and its contents hash to " + computed + ". Refused.");
    return bundle;
}

}  // namespace steward
