#include "fullcopy/pool.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/text.h"
#include "fullcopy/embed.h"
#include "fullcopy/fullcopy.h"
#include "fullcopy/jpeg_name.h"
#include "governor/governor.h"
#include "library/file_guard.h"
#include "library/folders.h"
#include "fullcopy/camera_jpeg.h"
#include "settings/settings.h"

namespace fullcopy {

namespace fs = std::filesystem;

namespace {

// A bounded queue that many threads send into and receive from. It closes for receivers
// once every sender has gone and it is empty; a send fails once every receiver has gone.
template <typename T>
class Channel {
  public:
    explicit Channel(std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

    void add_sender() {
        std::lock_guard lock(mutex_);
        ++senders_;
    }
    void add_receiver() {
        std::lock_guard lock(mutex_);
        ++receivers_;
    }
    void drop_sender() {
        {
            std::lock_guard lock(mutex_);
            --senders_;
        }
        readable_.notify_all();
    }
    void drop_receiver() {
        {
            std::lock_guard lock(mutex_);
            --receivers_;
        }
        writable_.notify_all();
    }

    // Waits while full; false (the value dropped) when no receiver is left.
    bool send(T value) {
        std::unique_lock lock(mutex_);
        writable_.wait(lock, [&] { return receivers_ == 0 || items_.size() < capacity_; });
        if (receivers_ == 0) return false;
        items_.push_back(std::move(value));
        lock.unlock();
        readable_.notify_one();
        return true;
    }
    // Waits while empty; none once closed and empty.
    std::optional<T> receive() {
        std::unique_lock lock(mutex_);
        readable_.wait(lock, [&] { return !items_.empty() || senders_ == 0; });
        if (items_.empty()) return std::nullopt;
        T value = std::move(items_.front());
        items_.pop_front();
        lock.unlock();
        writable_.notify_one();
        return value;
    }

  private:
    std::mutex mutex_;
    std::condition_variable readable_, writable_;
    std::deque<T> items_;
    std::size_t capacity_;
    int senders_ = 0, receivers_ = 0;
};

// One end of a channel held for the life of a scope.
template <typename T, bool Sender>
class End {
  public:
    explicit End(std::shared_ptr<Channel<T>> ch) : ch_(std::move(ch)) {
        if constexpr (Sender) ch_->add_sender();
        else ch_->add_receiver();
    }
    End(End&& other) noexcept : ch_(std::move(other.ch_)) {}
    End(const End&) = delete;
    End& operator=(const End&) = delete;
    End& operator=(End&&) = delete;
    ~End() { reset(); }
    void reset() {
        if (!ch_) return;
        if constexpr (Sender) ch_->drop_sender();
        else ch_->drop_receiver();
        ch_.reset();
    }
    Channel<T>* operator->() const { return ch_.get(); }

  private:
    std::shared_ptr<Channel<T>> ch_;
};

struct PoolResult {
    DeferredFullCopy entry;
    FullCopyResult outcome;
};

bool same_path(const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); }

// A copy made that no row takes goes again, only while no row names it and it holds the very
// bytes made; anything else at its name stays.
void withdraw_unrecorded(catalog::Connection& conn, const fs::path& library_root, const FullCopyMade& made) {
    if (!made.hash) return;
    const std::string stored = library::rel_path_under(library_root, made.path);
    auto named = conn.prepare("SELECT COUNT(*) FROM artifacts WHERE rel_path=?1");
    if (!named) return;
    named->bind(1, stored);
    if (auto row = named->step(); !row || !*row || named->column_int(0) != 0) return;
    const auto roots = file_guard::Roots::library_only(library_root);
    auto proven = file_guard::prove_file(roots, stored, made.bytes, *made.hash, file_guard::Act::Delete);
    if (!proven) return;
    (void)file_guard::remove_proven(roots, fs::path(stored), proven->identity());
}

}  // namespace

std::optional<std::pair<std::string, fs::path>> full_copy_path(catalog::Connection& conn, const fs::path& library_root,
                                                               int64_t photo_id) {
    auto st = conn.prepare("SELECT rel_path FROM artifacts WHERE photo_id=?1 AND tier='full'");
    if (!st) return std::nullopt;
    st->bind(1, photo_id);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    auto rel = st->column_opt_text(0);
    if (!rel) return std::nullopt;
    return std::pair{*rel, library_root / *rel};
}

void record_full_copy_outcome(catalog::Connection& conn, const fs::path& library_root, settings::FullCopyQuality quality,
                              int64_t photo_id, const FullCopyResult& outcome, FullCopyPoolReport& report) {
    switch (outcome.kind) {
        case FullCopyResult::Kind::Deferred:
        case FullCopyResult::Kind::NotApplicable: return;
        case FullCopyResult::Kind::Failed:
            ++report.failed;
            if (!report.first_note) report.first_note = quick_view_note(outcome.failure);
            if (!report.first_failure) report.first_failure = failure_text(outcome.failure);
            if (const auto* codec = std::get_if<FailureNeedsCodec>(&outcome.failure); codec && !report.missing_codec)
                report.missing_codec = codec->what;
            return;
        case FullCopyResult::Kind::Made: break;
    }
    const FullCopyMade& made = outcome.made;
    ++report.made;
    if (made.dimensions) report.last_size = fmt::format("{}x{}", made.dimensions->first, made.dimensions->second);
    switch (made.origin) {
        case FullCopyOrigin::CameraPreview: ++report.adopted; break;
        case FullCopyOrigin::Rendered: ++report.rendered; break;
        case FullCopyOrigin::Reused: ++report.reused; break;
    }
    if (!record_full_row(conn, library_root, photo_id, made, quality)) {
        // The user's own camera JPEG, placed as the photo's copy, stays its copy; no other row
        // takes its place while it stands, and a copy made beside it goes again.
        if (auto recorded = full_copy_path(conn, library_root, photo_id);
            recorded && fullcopy::is_camera_jpeg_row(recorded->first) && !same_path(recorded->second, made.path)) {
            withdraw_unrecorded(conn, library_root, made);
            set_fullcopy_state(conn, photo_id, kStatePresent);
        }
        return;
    }
    if (is_jpeg_name(made.path.native())) (void)fullcopy_xmp::embed_xmp(conn, photo_id, made.path);
    // A photo whose copy now exists is no longer waiting for one.
    set_fullcopy_state(conn, photo_id, kStatePresent);
}

FullCopyPoolReport run_full_copy_pool(catalog::Connection& conn, const fs::path& library_root,
                                      const settings::Settings& s, std::vector<DeferredFullCopy> entries,
                                      const core::SharedFlag& stop, const core::SharedFlag& pause,
                                      const PoolProgress& progress) {
    FullCopyPoolReport report;
    auto sink = [&](uint64_t done, uint64_t total) {
        if (progress) progress(done, total, report);
    };

    // 1, 2. Photos that need no copy, and copies already there.
    std::vector<DeferredFullCopy> render;
    uint64_t k = 0;
    for (auto& e : entries) {
        if (auto plan = plan_for_photo(conn, library_root, e.photo_id); plan && *plan != 0) {
            set_fullcopy_state(conn, e.photo_id, kStatePolicyExcluded);
            continue;
        }
        if (existing_full_copy(conn, library_root, s, e.photo_id)) {
            ++k;
            ++report.reused;
            ++report.made;
            set_fullcopy_state(conn, e.photo_id, kStatePresent);
            continue;
        }
        render.push_back(std::move(e));
    }
    const uint64_t total = k + render.size();
    if (k > 0) sink(k, total);
    if (render.empty()) return report;

    // 3. Workers, as many as the governor grants now.
    const std::string root_text = library_root.string();
    const auto plan = governor::budget_for_job(s.perf_mode, std::span<const std::string>(&root_text, 1));
    const std::size_t n = std::min<std::size_t>(std::max<uint64_t>(1, plan.full_copy_workers), render.size());
    uint64_t handled = k;

    // 4. Inline, one after another.
    if (n < 2) {
        for (const auto& e : render) {
            if (core::raised(stop)) {
                report.stopped = true;
                return report;
            }
            if (core::raised(pause)) {
                report.paused = true;
                return report;
            }
            const auto outcome = render_full_copy(s, e.source, e.hash, e.in_raw_vault, e.photo_id);
            record_full_copy_outcome(conn, library_root, s.full_copy_quality, e.photo_id, outcome, report);
            sink(++handled, total);
        }
        return report;
    }

    // 5. The pool.
    auto jobs_ch = std::make_shared<Channel<DeferredFullCopy>>(2 * n);
    auto results_ch = std::make_shared<Channel<PoolResult>>(2 * n);
    const End<PoolResult, false> results_in(results_ch);  // the pool's one receiving end
    // Raised only when the pool cannot be built whole: everything started winds down.
    auto abandon = std::make_shared<std::atomic<bool>>(false);
    const auto halted = [stop, pause, abandon] { return core::raised(stop) || core::raised(pause) || abandon->load(); };
    std::vector<std::jthread> threads;
    {
        std::optional<End<DeferredFullCopy, false>> own_jobs_end;
        std::optional<End<PoolResult, true>> own_results_end;
        own_jobs_end.emplace(jobs_ch);       // keeps the feeder's sends alive until the workers exist
        own_results_end.emplace(results_ch);  // keeps the result channel open until the workers exist
        try {
            threads.emplace_back([sender = End<DeferredFullCopy, true>(jobs_ch), list = std::move(render), halted]() mutable {
                for (auto& e : list) {
                    if (halted()) break;
                    if (!sender->send(std::move(e))) break;
                }
            });
            for (std::size_t i = 0; i < n; ++i)
                threads.emplace_back([receiver = End<DeferredFullCopy, false>(jobs_ch),
                                      sender = End<PoolResult, true>(results_ch), settings = s, halted,
                                      mode = plan.mode]() mutable {
                    const governor::JobThreadPriority lowered(governor::engine(), mode);
                    // A render that ends abnormally ends this worker only: its entry stays
                    // pending and the others go on.
                    try {
                        while (auto e = receiver->receive()) {
                            if (halted()) break;
                            auto outcome = render_full_copy(settings, e->source, e->hash, e->in_raw_vault, e->photo_id);
                            if (!sender->send(PoolResult{std::move(*e), std::move(outcome)})) break;
                        }
                    } catch (...) {
                    }
                });
        } catch (...) {
            abandon->store(true);
            own_jobs_end.reset();
            own_results_end.reset();
            while (results_in->receive()) {
            }
            threads.clear();  // joins what was started
            throw;
        }
    }
    // Both ends the pool does not use are given up: the result channel now closes once the
    // last worker ends.
    while (auto r = results_in->receive()) {
        record_full_copy_outcome(conn, library_root, s.full_copy_quality, r->entry.photo_id, r->outcome, report);
        sink(++handled, total);
    }
    threads.clear();
    if (core::raised(stop)) report.stopped = true;
    else if (core::raised(pause)) report.paused = true;
    return report;
}

}  // namespace fullcopy
