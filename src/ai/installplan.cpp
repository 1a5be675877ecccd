/*
 * Decides whether a model's licence may be shipped, reads the publisher's file listing, and works
 * out which files an install has to download. read_listing turns the JSON into ListedFile rows,
 * and plan_files matches those against the catalog's files and the installed index to give each
 * one a size, checksum and address. Nothing is downloaded here: any refusal comes back as a
 * sentence instead of a plan. check_licence stands apart from that path and tests a single
 * identifier against two fixed tables.
 */
#include "ai/installplan.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "core/json.h"
#include "core/text.h"

namespace installplan {

namespace {

// Matched as whole identifiers without regard to case. check_licence returns the spelling used
// here, so "mit" comes back as "MIT".
constexpr std::array<std::string_view, 10> kPermissive{"MIT",          "MIT-0",        "Apache-2.0", "BSD-2-Clause",
                                                       "BSD-3-Clause", "ISC",          "Zlib",       "Unlicense",
                                                       "CC0-1.0",      "CC-BY-4.0"};

constexpr std::string_view kAgpl =
    "the AGPL requires the complete source of anything it is linked into to be offered to users, which Orrerium "
    "cannot do and be sold";
constexpr std::string_view kGpl = "the GPL's reciprocal source obligation is incompatible with a sold, closed-source binary";
constexpr std::string_view kNc = "the NC clause forbids commercial use, and Orrerium is sold";

// This table only supplies a specific reason; leaving an identifier out does not let it through.
// "GPL-2.0-only" is not listed and is still refused, as unrecognised.
constexpr std::array<RefusedLicence, 8> kRefused{{
    {"AGPL-3.0", kAgpl},
    {"AGPL-3.0-only", kAgpl},
    {"AGPL-3.0-or-later", kAgpl},
    {"GPL-2.0", kGpl},
    {"GPL-3.0", kGpl},
    {"CC-BY-NC-4.0", kNc},
    {"CC-BY-NC-SA-4.0", kNc},
    {"CC-BY-NC-ND-4.0", kNc},
}};

bool same_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && core::ascii_lower(a) == core::ascii_lower(b);
}

// A "sha256" key takes precedence over "oid", and if it is present but not text, "oid" is not
// tried. Any "sha256:" prefix is removed, then exactly 64 hex digits must remain, returned in
// lower case. Anything else counts as no checksum.
std::optional<std::string> checksum_of(const core::Json& lfs) {
    const core::Json* value = nullptr;
    if (auto it = lfs.find("sha256"); it != lfs.end()) value = &*it;
    else if (auto oid = lfs.find("oid"); oid != lfs.end()) value = &*oid;
    if (!value || !value->is_string()) return std::nullopt;
    std::string_view text = value->get_ref<const std::string&>();
    while (text.starts_with("sha256:")) text.remove_prefix(7);
    if (text.size() != 64) return std::nullopt;
    std::string out = core::ascii_lower(text);
    for (char c : out)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    return out;
}

// A negative number, a fraction or a text gives none, and plan_files then falls back to the
// catalog's approximate size.
std::optional<uint64_t> size_of(const core::Json& v) {
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
    return std::nullopt;
}

}  // namespace

std::optional<RefusedLicence> find_refused_licence(std::string_view identifier) {
    for (const auto& row : kRefused)
        if (same_ignoring_case(row.identifier, identifier)) return row;
    return std::nullopt;
}

// The order of the tests matters: empty, compound, permitted, ruled out, and last everything
// unknown. Compound expressions go first so that "MIT OR GPL-3.0" gets its own explanation instead
// of being called unrecognised.
Result<std::string> check_licence(std::string_view licence) {
    const std::string_view l = core::trim_white_space(licence);
    if (l.empty())
        return fail("no licence is stated at all, so there is nothing to check. Orrerium is sold, and a model whose "
                    "terms are unknown cannot ship in it.");
    const std::string upper = core::ascii_upper(l);
    // The spaces around the words keep plain identifiers out: "AGPL-3.0-or-later" contains "-OR-"
    // but not " OR ", so it goes on to the refused table.
    if (upper.find(" OR ") != std::string::npos || upper.find(" AND ") != std::string::npos ||
        upper.find(" WITH ") != std::string::npos || l.find('(') != std::string_view::npos ||
        l.find(')') != std::string_view::npos)
        return fail(fmt::format(
            "“{}” is a compound SPDX expression, and Orrerium does not parse expressions — it compares whole "
            "identifiers. This is a refusal for want of a parser, NOT a finding that the terms are unusable: if one "
            "branch of it really is permissive, name that branch on its own in the catalogue entry and record why in "
            "the licence note.",
            l));
    for (auto id : kPermissive)
        if (same_ignoring_case(id, l)) return std::string(id);
    if (auto row = find_refused_licence(l))
        return fail(fmt::format("“{}” is not a licence Orrerium may ship: {}. This one was looked at and ruled out "
                                "deliberately — see the licence notes on this page.",
                                row->identifier, row->reason));
    return fail(fmt::format(
        "Orrerium does not recognise the licence “{}”, so it could NOT verify that the terms permit shipping the "
        "weights inside software that is sold. That is the reason for the refusal — not a finding that the licence is "
        "unsuitable. An unrecognised licence is one nobody has checked, and Orrerium refuses those by default rather "
        "than assuming them safe. If it belongs here, add it to `aicatalog::PERMISSIVE_LICENCES` as a deliberate, "
        "reviewable change.",
        l));
}

// Fails only when the text is not JSON or has no "siblings" array. An empty array gives an empty
// list, which plan_files refuses as soon as the model names a file.
Result<std::vector<ListedFile>> read_listing(std::string_view text) {
    core::Json doc;
    try {
        doc = core::Json::parse(text);
    } catch (const std::exception& e) {
        return fail(fmt::format("the publisher's file listing could not be read: {}", e.what()));
    }
    if (!doc.is_object() || !doc.contains("siblings") || !doc["siblings"].is_array())
        return fail("the publisher's file listing had no file list in it.");
    std::vector<ListedFile> out;
    for (const auto& el : doc["siblings"]) {
        // One malformed entry does not spoil the listing. If the catalog needs that file,
        // plan_files reports it as missing.
        if (!el.is_object()) continue;
        auto name = el.find("rfilename");
        if (name == el.end() || !name->is_string()) continue;
        ListedFile f;
        f.rfilename = name->get<std::string>();
        auto lfs = el.find("lfs");
        const bool has_lfs = lfs != el.end();
        if (has_lfs && lfs->is_object()) f.sha256 = checksum_of(*lfs);
        // The size inside "lfs" is preferred. The entry's own "size" is used when "lfs" is absent,
        // is not an object or has no size in it.
        if (has_lfs && lfs->is_object() && lfs->contains("size")) f.size = size_of((*lfs)["size"]);
        else if (auto size = el.find("size"); size != el.end()) f.size = size_of(*size);
        out.push_back(std::move(f));
    }
    return out;
}

std::string download_url(std::string_view hub_base, const aicatalog::CatalogModel& model,
                         const aicatalog::CatalogModelFile& file) {
    return fmt::format("{}/{}/resolve/{}/{}", hub_base, model.repo, model.revision, file.repo_path);
}

// All or nothing: the first file that is missing, lacks a required checksum or is too large
// without one fails the whole plan. The listing is matched by exact path, and the first of any
// duplicates is used.
Result<Plan> plan_files(const aicatalog::CatalogModel& model, std::span<const ListedFile> listed,
                        const aicatalog::InstalledIndex& index, const std::filesystem::path& models,
                        std::string_view hub_base) {
    Plan plan;
    for (const auto& file : model.files) {
        const ListedFile* match = nullptr;
        for (const auto& l : listed)
            if (l.rfilename == file.repo_path) {
                match = &l;
                break;
            }
        if (!match)
            return fail(fmt::format("“{}” lists a file called {} that {} does not have, so Orrerium will not install "
                                    "a partial model. Nothing was downloaded.",
                                    model.name, file.repo_path, hub_base));
        FilePlan fp;
        fp.file_name = std::string(file.file_name);
        fp.may_lack_checksum = file.hash_source == aicatalog::HashSource::PinnedOnFirstDownload;
        fp.size = match->size.value_or(file.approx_bytes);
        if (!fp.may_lack_checksum) {
            if (!match->sha256)
                return fail(fmt::format("{} publishes no checksum for {}, and Orrerium will not install a weight file "
                                        "it cannot check. Nothing was downloaded.",
                                        hub_base, file.repo_path));
            fp.sha256 = match->sha256;
        } else {
            // This limit holds for every file of this kind, even one the listing does give a
            // checksum for. A size equal to the limit passes. The message counts in units of
            // 1048576 bytes, so 52428800 is shown as 50 MB.
            if (fp.size > kUncheckedLimit)
                return fail(fmt::format("{} now offers {} as a {:.0f} MB file. Orrerium only accepts a file with no "
                                        "published checksum when it is small; this one is not, so nothing was "
                                        "downloaded.",
                                        hub_base, file.repo_path, static_cast<double>(fp.size) / 1048576.0));
            fp.sha256 = match->sha256;
            // With nothing published, the checksum recorded for an earlier install of the same
            // model and file is used. If there is none either, sha256 stays empty, which
            // may_lack_checksum allows.
            if (!fp.sha256)
                for (const auto& r : index.files)
                    if (r.model_id == model.id && r.file_name == file.file_name && !r.sha256.empty()) {
                        fp.sha256 = r.sha256;
                        break;
                    }
        }
        // Skipped only when proven: a file of the recorded length may hold other bytes (swapped,
        // or changed in place), and a length is no proof. Such a file is fetched again.
        const auto check = aicatalog::check_model_file(models, model.id, file.file_name, index.files, true);
        // Being present is not enough: the length must also equal the planned size, so a file the
        // publisher now lists with another size is downloaded again.
        if (const auto* present = std::get_if<aicatalog::FilePresent>(&check)) fp.already_here = present->bytes == fp.size;
        fp.url = download_url(hub_base, model, file);
        // Files already here stay in the plan with their address but add nothing to the total: of
        // files of 100 and 40 bytes with the first present, to_download is 40.
        if (!fp.already_here) plan.to_download += fp.size;
        plan.files.push_back(std::move(fp));
    }
    return plan;
}

}  // namespace installplan
