/*
 * Decides which of five buckets each file of one folder goes to and which files must move
 * together. planned_file turns a listing entry into lower-cased name parts, and decide_folder
 * works on a list of those: classify_file gives a first answer from the name, a look at the
 * picture may replace it at thorough depth, and a principal's category finally overrides its
 * companions' own. Principals are referred to by index into the input list, so that list must keep
 * its order while the decisions are in use. decide_options prepares the options from the settings
 * and the learning state, and Progress turns its counters into JSON for reporting.
 */
#include "straighten/straighten.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "core/filekinds.h"
#include "core/text.h"
#include "core/utf8.h"
#include "imaging/decode.h"
#include "imaging/meme_detector.h"
#include "library/proven_read.h"
#include "recycle/disposal.h"
#include "steward/learning.h"
#include "steward/steward_adapter.h"

namespace straighten {

namespace fs = std::filesystem;

// These codes are also the bucket keys in Progress::serialize and the spellings parse_category
// accepts, so changing one here changes all three.
std::string_view category_code(Category c) {
    switch (c) {
        case Category::raw: return "raw";
        case Category::non_raw: return "non_raw";
        case Category::screenshots: return "screenshots";
        case Category::memes: return "memes";
        case Category::others: return "others";
    }
    // Reached only by a value outside the enumerators, for instance one cast from a number.
    return "others";
}

std::string_view bucket_folder(Category c) {
    switch (c) {
        case Category::raw: return "RAW";
        case Category::non_raw: return "NON-RAW";
        case Category::screenshots: return "Screenshots";
        case Category::memes: return "Memes";
        case Category::others: return "Others";
    }
    return "Others";
}

Category parse_category(std::string_view code) {
    for (Category c : kCategories)
        if (category_code(c) == code) return c;
    return Category::others;
}

bool is_sidecar_extension(std::string_view e) {
    // The comparison is exact, so the extension must already be lower-cased, as planned_file does;
    // "XMP" would not match.
    return e == "xmp" || e == "aae" || e == "thm" || e == "pp3" || e == "dop" || e == "on1";
}

PlannedFile planned_file(std::string name, uint64_t size, int64_t mtime_ns) {
    PlannedFile f;
    f.lower_name = core::ascii_lower(name);
    // Only the last dot splits the name: "IMG.jpg.xmp" gives stem "img.jpg" and extension "xmp",
    // which lets decide_folder match the stem against a full file name. A name that starts with
    // its only dot gets an empty stem.
    const auto dot = f.lower_name.rfind('.');
    if (dot == std::string::npos) {
        f.stem = f.lower_name;
    } else {
        f.stem = f.lower_name.substr(0, dot);
        f.extension = f.lower_name.substr(dot + 1);
    }
    // Moved only now, because the lower-cased name above is derived from it.
    f.name = std::move(name);
    f.size = size;
    // A negative time is stored as 0.
    f.mtime_ns = std::max<int64_t>(mtime_ns, 0);
    f.is_raw = core::is_raw_extension(f.extension);
    f.is_sidecar = is_sidecar_extension(f.extension);
    return f;
}

std::optional<PictureLook> look_at_picture(const fs::path& file, std::string_view name, std::string_view extension) {
    // The file's bytes are read once, no link at its name followed, and the decoder sees those
    // alone: the verdict is of the file the walk found, not of whatever its name leads to later.
    auto held = proven_read::read_found(file);
    // No result is not an error here: decide_folder then keeps the decision made from the name.
    if (!held) return std::nullopt;
    auto picture = decode::decode_held(*held);
    if (!picture) return std::nullopt;
    const auto e = meme_detector::detect_meme(*picture, false, name, extension, std::nullopt);
    PictureLook look;
    look.score = e.score;
    look.flagged = e.routable;
    look.verdict = std::string(meme_detector::kind_word(e.kind));
    look.evidence = e.kind_codes;
    return look;
}

namespace {

// The spellings of "screenshot" the sort-verdict rule knows; the detector's own name rule
// has fewer, so the file-name hint is tested here word for word.
bool says_screenshot(std::string_view lower) {
    for (std::string_view w : {"screenshot", "screen_shot", "screen shot", "scrnshot", "screencap"})
        if (lower.find(w) != std::string_view::npos) return true;
    return false;
}

}  // namespace

// The order of the tests settles overlaps. A RAW file or video stays in its own bucket even with
// "screenshot" in its name, and "screenshot_meme.png" is a screenshot because that word is tested
// first.
std::pair<Category, std::string> classify_file(const PlannedFile& f) {
    if (f.is_raw) return {Category::raw, "a RAW file"};
    if (core::is_video_extension(f.extension)) return {Category::others, "a video"};
    if (!core::is_picture_extension(f.extension))
        return {Category::others, fmt::format("not a picture Orrerium recognises (.{})", f.extension)};
    if (says_screenshot(f.lower_name)) return {Category::screenshots, "its own filename says it is a screenshot"};
    if (f.lower_name.find("meme") != std::string::npos) return {Category::memes, "its own filename says it is a meme"};
    return {Category::non_raw, "a photo that is not a RAW"};
}


std::vector<MoveDecision> decide_folder(const std::vector<PlannedFile>& files, const fs::path& folder,
                                        const DecideOptions& options) {
    // raw_stems pairs pictures with their RAW file, while the other two find a sidecar's principal
    // by stem or by full name. Sidecars are left out of the principal maps, so one never becomes
    // the principal of another.
    std::unordered_map<std::string, std::size_t> raw_stems, principal_stems, principal_names;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& f = files[i];
        if (f.is_raw) raw_stems.emplace(f.stem, i);
        if (f.is_sidecar) continue;
        // A RAW file takes the stem over from any other file, while the rest only claim a free
        // one. With a.jpg and a.nef, a.xmp therefore goes to a.nef whichever is listed first.
        if (f.is_raw) principal_stems[f.stem] = i;
        else principal_stems.emplace(f.stem, i);
        principal_names.emplace(f.lower_name, i);
    }
    // The side files the import would carry with a picture or video (a Takeout JSON, an edit
    // file) travel with it here too. Their names all end in .json or a sidecar extension, so
    // the lookup is built only for a folder that has such a file left to place.
    std::optional<std::unordered_map<std::string, std::size_t>> import_companions;
    // Finds the picture or video whose possible companion names include this file. The table is
    // filled on the first call and reused for the rest of the folder.
    const auto import_principal = [&](const PlannedFile& f, std::size_t self) -> std::optional<std::size_t> {
        if (!import_companions) {
            import_companions.emplace();
            for (std::size_t i = 0; i < files.size(); ++i) {
                const auto& p = files[i];
                if (p.is_sidecar || !(core::is_picture_extension(p.extension) || core::is_video_extension(p.extension)))
                    continue;
                for (const auto& [kind, n] : recycle::companion_candidates(p.name))
                    if (n != p.lower_name) import_companions->emplace(n, i);
            }
        }
        auto it = import_companions->find(f.lower_name);
        if (it == import_companions->end() || it->second == self) return std::nullopt;
        return it->second;
    };

    // Slot i belongs to file i until the end, so principals can be looked up by index; only the
    // returned list is reordered.
    std::vector<MoveDecision> d(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& f = files[i];
        d[i].index = i;
        if (f.is_sidecar) {
            std::optional<std::size_t> p;
            // The closest match is tried first. For img.jpg and img.xmp the stem "img" matches;
            // for img.jpg.xmp the stem is "img.jpg", which only the full-name map holds. The
            // import's naming rules are the last resort.
            if (auto it = principal_stems.find(f.stem); it != principal_stems.end()) p = it->second;
            else if (auto n = principal_names.find(f.stem); n != principal_names.end()) p = n->second;
            else p = import_principal(f, i);
            if (p) {
                // The category is left at its default here, since the principal may not be decided
                // yet; the passes below fill it in.
                d[i].principal = p;
                d[i].why = fmt::format("travels with {}", files[*p].name);
            } else {
                d[i].category = Category::others;
                d[i].why = "a sidecar with no picture beside it";
            }
            continue;
        }
        auto [category, why] = classify_file(f);
        d[i].category = category;
        d[i].why = std::move(why);
        const bool picture = !f.is_raw && core::is_picture_extension(f.extension);
        if (!picture && !f.is_raw && !core::is_video_extension(f.extension)) {
            // Of the files that are not a picture, RAW or video, only a JSON can still become a
            // companion; the others keep the answer from classify_file.
            if (f.extension != "json") continue;
            if (auto p = import_principal(f, i)) {
                d[i].principal = p;
                d[i].why = fmt::format("travels with {}", files[*p].name);
            }
            continue;
        }
        if (picture && options.thorough) {
            std::optional<PictureLook> look =
                options.look ? options.look(folder / f.name, f) : look_at_picture(folder / f.name, f.name, f.extension);
            // A successful look overrides the name, so a file called "screenshot.png" that is not
            // flagged ends up with the photos.
            if (look) {
                std::string verdict = look->verdict;
                if (options.learned && !look->evidence.empty())
                    verdict = options.learned(look->evidence, look->flagged).value_or("");
                // Both conditions must hold to leave the photos: at a threshold of 98 a flagged
                // picture scoring 97 stays, and one scoring 98 goes on to the verdict.
                if (!look->flagged || look->score < options.threshold) {
                    d[i].category = Category::non_raw;
                    d[i].why = fmt::format("looked at the picture: it scores {} and reads as an ordinary photo",
                                           look->score);
                } else if (verdict == "meme") {
                    d[i].category = Category::memes;
                    d[i].why = fmt::format("looked at the picture: a meme ({})", look->score);
                } else if (verdict == "screenshot") {
                    d[i].category = Category::screenshots;
                    d[i].why = fmt::format("looked at the picture: a screenshot ({})", look->score);
                } else {
                    d[i].category = Category::non_raw;
                    d[i].why = "looked at the picture and could not tell \u2014 filed with the photos";
                }
            }
        }
        // This comes after the look so that pairing wins: a picture sharing its stem with a RAW
        // file follows it whatever was seen in it.
        if (picture)
            if (auto r = raw_stems.find(f.stem); r != raw_stems.end()) {
                d[i].principal = r->second;
                d[i].why = fmt::format("kept with its RAW file {}", files[r->second].name);
            }
    }
    // A companion lands where its principal does; three passes let chains settle.
    for (int pass = 0; pass < 3; ++pass)
        for (auto& m : d)
            if (m.principal) m.category = d[*m.principal].category;

    std::vector<std::vector<std::size_t>> companions(files.size());
    for (std::size_t i = 0; i < d.size(); ++i)
        if (d[i].principal) companions[*d[i].principal].push_back(i);
    std::vector<MoveDecision> out;
    out.reserve(d.size());
    std::vector<bool> written(d.size(), false);
    // Emits a file and then, recursively, everything that travels with it. For a.xmp, a.jpg, a.nef
    // the result is a.nef, a.xmp, a.jpg. The type is spelled out because the lambda calls itself.
    const std::function<void(std::size_t)> write = [&](std::size_t i) {
        if (written[i]) return;
        written[i] = true;
        out.push_back(d[i]);
        for (std::size_t c : companions[i]) write(c);
    };
    for (std::size_t i = 0; i < d.size(); ++i)
        if (!d[i].principal) write(i);
    // Catches a file that no principal-free file leads to, so the result holds each input file
    // exactly once.
    for (std::size_t i = 0; i < d.size(); ++i)
        if (!written[i]) {
            written[i] = true;
            out.push_back(d[i]);
        }
    return out;
}

DecideOptions decide_options(catalog::Connection& conn, uint8_t threshold_setting, bool thorough) {
    DecideOptions o;
    o.thorough = thorough;
    // A setting of 30 becomes 50 and one of 120 becomes 100.
    o.threshold = std::clamp<uint8_t>(threshold_setting, 50, 100);
    // The learning state matters only when pictures are looked at, so a quick plan never queries
    // it.
    if (!thorough) return o;
    auto learning = steward_adapter::learning_state(conn);
    // A sorter that has not learned enough to apply has no lean of its own to give: the
    // detector's verdict stands rather than every picture becoming "could not tell".
    if (learning && learning->enabled && learning->kind_applied)
        o.learned = [learning](const std::vector<std::string>& evidence, bool flagged) -> std::optional<std::string> {
            if (!flagged) return std::nullopt;
            const steward::Answer lean = steward::kind_lean(learning->explanation, evidence, true);
            if (lean.is_category(0)) return std::string("screenshot");
            if (lean.is_category(1)) return std::string("meme");
            // Matches neither word decide_folder tests for, so the picture is filed with the
            // photos as undecided.
            return std::string("unsure");
        };
    return o;
}

// ---- progress

void Progress::add_error(std::string message) {
    ++error_count;
    if (errors.size() < kKeptErrors) errors.push_back(std::move(message));
}

// Works in whole files per second, rounded down: 25 files in 10 s give a rate of 2, and 100 files
// left then take 50 s. At 5 files in 10 s the rate is 0 and no time left is given.
void Progress::set_rate(uint64_t handled, uint64_t elapsed) {
    elapsed_s = elapsed;
    if (elapsed == 0) {
        rate_files_per_s = 0;
        eta_s.reset();
        return;
    }
    rate_files_per_s = handled / elapsed;
    // Besides avoiding a division by zero, this keeps the unsigned subtraction below from wrapping
    // once files_done reaches or passes files_total.
    if (handled >= elapsed && rate_files_per_s > 0 && files_done < files_total)
        eta_s = (files_total - files_done) / rate_files_per_s;
    else
        eta_s.reset();
}

core::Json Progress::serialize() const {
    core::Json j = core::Json::object();
    j["phase"] = phase;
    j["plan_id"] = plan_id;
    j["root"] = root;
    j["files_total"] = files_total;
    j["files_done"] = files_done;
    j["moved"] = moved;
    j["verified_not_yet_unlinked"] = verified_not_yet_unlinked;
    j["adopted"] = adopted;
    j["skipped"] = skipped;
    j["failed"] = failed;
    j["lost"] = lost;
    j["bytes_total"] = bytes_total;
    j["bytes_done"] = bytes_done;
    j["current"] = current;
    j["current_category"] = current_category;
    j["rate_files_per_s"] = rate_files_per_s;
    j["elapsed_s"] = elapsed_s;
    // Null tells the reader that no estimate exists, as distinct from 0 seconds left.
    j["eta_s"] = eta_s ? core::Json(*eta_s) : core::Json(nullptr);
    // The bucket counters sit at the top level beside the other fields, so a category code must
    // not equal one of their keys. The enum value is the array index.
    for (Category c : kCategories) j[std::string(category_code(c))] = buckets[static_cast<std::size_t>(c)];
    j["files_seen"] = files_seen;
    j["dirs_pruned"] = dirs_pruned;
    j["drive_present"] = drive_present;
    j["drive_note"] = drive_note;
    j["retrying"] = retrying;
    j["retry_note"] = retry_note;
    j["media_errors"] = media_errors;
    j["stopped_early"] = stopped_early;
    j["paused_reason"] = paused_reason;
    j["error_count"] = error_count;
    j["errors"] = errors;
    j["can_resume"] = can_resume;
    return j;
}

}  // namespace straighten
