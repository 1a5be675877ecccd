// The meme scan of a folder outside the library: walk first, then score the pictures found on
// the workers the governor grants, listing those at or above the threshold in
// `meme_candidates` in the order the walk found them. It keeps no checkpoint; a resumed scan
// walks again and first removes the rows it stored before.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "core/filekinds.h"
#include "core/ordered_pool.h"
#include "core/text.h"
#include "core/utf8.h"
#include "governor/governor.h"
#include "imaging/decode.h"
#include "imaging/imaging.h"
#include "imaging/picture_spare.h"
#include "jobs/params.h"
#include "library/proven_read.h"
#include "library/transfer.h"
#include "settings/folder_checks.h"
#include "sorting/meme.h"

namespace meme {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kReportEvery = std::chrono::milliseconds(250);

std::string joined(const std::vector<std::string>& codes) {
    std::string out;
    for (const auto& c : codes) out += (out.empty() ? "" : ",") + c;
    return out;
}

core::Json counts(uint64_t scanned, uint64_t found) { return core::Json{{"scanned", scanned}, {"found", found}}; }

// The name refusals kept for the page: how many, and the first few sentences.
struct Refused {
    uint64_t count = 0;
    std::vector<std::string> sentences;
    void add(std::string sentence) {
        ++count;
        if (sentences.size() < kMaxErrors) sentences.push_back(std::move(sentence));
    }
    void into(core::Json& detail) const {
        if (count == 0) return;
        detail["names_refused"] = count;
        detail["refusals"] = sentences;
    }
};

struct Found {
    fs::path path;
    uint64_t bytes = 0;
};

// Pictures handed to the workers at a time, for each worker: enough that none waits long for
// the slowest of a share, few enough that a change of the grant is followed soon.
constexpr uint64_t kShareOfWorker = 16;

// What the detector found in one picture, with the length and hash of the very bytes it judged.
struct Scored {
    meme_detector::MemeEvidence evidence;
    uint64_t bytes = 0;
    std::string hash;
};

// The detector's evidence on one picture found, or none when it cannot be read as an ordinary
// file or decoded. Its bytes are read once (no link followed) and held: the decoder and the
// detector see those bytes alone, and what is recorded of the candidate (its length, its hash)
// is what they saw, which recycling it later proves the file by. Reads no catalog: runs on any
// thread.
std::optional<Scored> score_file(const Found& f) {
    auto held = proven_read::read_found(f.path);
    if (!held) return std::nullopt;
    auto picture = decode::decode_held(*held);
    if (!picture) return std::nullopt;
    const std::string name = f.path.filename().string();
    auto e = meme_detector::judge_picture(*picture, held->path(), name, meme_detector::extension_of(name),
                                          std::nullopt);
    imaging::reuse_pixels(std::move(picture->data));
    return Scored{std::move(e), held->size(), held->hash()};
}

}  // namespace

bool scanned_extension(std::string_view ext) {
    for (std::string_view e : {"jpg", "jpe", "jpeg", "png", "gif", "bmp", "webp", "heic", "heif", "avif", "jxl"})
        if (ext == e) return true;
    return false;
}

jobs::JobOutcome run_meme_scan_job(jobs::JobInputs& in) {
    // A codec installed since the last job is seen by this one.
    decode::forget_codec_extensions();
    in.progress.phase_started("collecting");
    const auto given = jobs::param_text(in.params, "path");
    if (!given) return jobs::JobOutcome::failed("meme scan: no folder given");
    const auto t = jobs::param_int(in.params, "threshold");
    const int64_t threshold = t && *t >= 0 && *t <= 255 ? *t : 70;
    const int64_t job_id = jobs::param_int(in.params, "job_id").value_or(0);

    std::error_code ec;
    fs::path folder = fs::canonical(*given, ec);
    if (ec) folder = fs::path(*given);
    // Shown to the user only: a folder name that is not UTF-8 is shown in its readable form.
    const std::string shown = core::utf8_lossy(folder.string());
    // The command refuses these places; a job kept from before it did is refused here.
    if (auto refusal = settings::source_place_refusal(folder.string(), "folder"))
        return jobs::JobOutcome::failed(std::move(*refusal));

    if (auto st = in.conn.prepare("DELETE FROM meme_candidates WHERE job_id=?1")) {
        st->bind(1, job_id);
        (void)st->run();
    }

    // ---- collecting
    Refused refused;
    std::vector<Found> files;
    std::vector<fs::path> stack{folder};
    uint64_t dirs_walked = 0;
    auto last = Clock::now();
    while (!stack.empty()) {
        const fs::path dir = std::move(stack.back());
        stack.pop_back();
        if (Clock::now() - last > kReportEvery) {
            in.progress.report(0, 0, core::Json{{"phase", "collecting"}, {"dirs_walked", dirs_walked},
                                                {"files_found", files.size()}});
            last = Clock::now();
        }
        if (in.stop->load()) return jobs::JobOutcome::cancelled(counts(0, 0));
        if (in.pause->load()) return jobs::JobOutcome::paused(counts(0, 0));
        fs::directory_iterator it(dir, ec);
        if (ec) continue;
        ++dirs_walked;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            const fs::path p = it->path();
            struct stat st {};
            if (::lstat(p.c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                if (core::ascii_lower(p.filename().string()) != ".orrerium") stack.push_back(p);
                continue;
            }
            // Only plain files: a link is not followed, and a pipe or device named like a
            // picture would never finish decoding.
            if (!S_ISREG(st.st_mode)) continue;
            if (!scanned_extension(core::lower_after_last_dot(p.filename().string()))) continue;
            // A candidate's path is what recycling it later goes by: one that cannot be stored
            // exactly is named, never kept in a lossy form.
            if (auto refusal = library::utf8_name_refusal(p)) {
                refused.add(std::move(*refusal));
                continue;
            }
            files.push_back(Found{p, static_cast<uint64_t>(st.st_size)});
        }
    }

    // ---- scoring
    // The pictures are decoded and judged on the workers the governor grants, a share of the
    // list at a time so that the count follows what the user does; the candidates are stored,
    // the counts kept and the flags looked at here, in the order the walk found the files.
    const uint64_t total = files.size();
    uint64_t scanned = 0, found = 0;
    in.progress.report(0, total, core::Json{{"found", 0}, {"phase", "scoring"}});
    last = Clock::now();
    const imaging::WholePictureSpare spare(imaging::kWholePictureSpareBytes);
    for (std::size_t at = 0; at < files.size();) {
        const uint64_t workers = governor::job_workers_now(in.settings.perf_mode, folder.string());
        const std::size_t end = std::min(files.size(), at + static_cast<std::size_t>(kShareOfWorker * workers));
        const std::size_t first = at;
        core::OrderedPool<std::optional<Scored>> pool(
            std::min<std::size_t>(workers, end - first), end - first,
            [&](std::size_t i) { return score_file(files[first + i]); },
            [](const std::function<void()>& work) {
                const imaging::WholePictureSpare worker_spare(imaging::kWholePictureSpareBytes);
                work();
            });
        for (std::size_t i = 0; i < end - first; ++i) pool.submit(i);
        for (; at < end; ++at) {
            if (in.stop->load()) return jobs::JobOutcome::cancelled(counts(scanned, found));
            if (in.pause->load()) return jobs::JobOutcome::paused(counts(scanned, found));
            const Found& f = files[at];
            if (const auto scored = pool.take(at - first); scored && scored->evidence.score >= threshold) {
                const auto& e = scored->evidence;
                if (auto st = in.conn.prepare("INSERT INTO meme_candidates(job_id, path, bytes, score, reasons, hash) "
                                              "VALUES (?1,?2,?3,?4,?5,?6)")) {
                    st->bind(1, job_id).bind(2, f.path.string()).bind(3, static_cast<int64_t>(scored->bytes));
                    st->bind(4, int64_t{e.score}).bind(5, joined(e.codes)).bind(6, scored->hash);
                    if (st->run()) ++found;
                }
            }
            ++scanned;
            if (Clock::now() - last > kReportEvery) {
                in.progress.report(scanned, total, core::Json{{"found", found}, {"phase", "scoring"}});
                last = Clock::now();
            }
        }
    }
    core::Json detail{{"scanned", scanned}, {"found", found}, {"threshold", threshold}, {"path", shown}};
    refused.into(detail);
    return jobs::JobOutcome::done(std::move(detail));
}

}  // namespace meme
