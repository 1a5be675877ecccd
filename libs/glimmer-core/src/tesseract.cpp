// Tesseract as the recogniser: its languages are the traineddata files of its data folder, an
// engine is one initialised TessBaseAPI for one language, and a recognition is one picture set
// on it, recognised, and walked line by line and word by word with its result iterator.
#include <omp.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "glimmer/ocr.h"

namespace glimmer::ocr {

namespace fs = std::filesystem;

namespace {

// Tesseract's data files that are not a language of text.
bool is_language_file(const std::string& stem) { return !stem.empty() && stem != "osd" && stem != "equ"; }

// A language name as tesseract takes it: letters, digits, "_" and "-" only, so that nothing
// reaches its "+" (several languages) or "~" (leave one out) syntax.
bool plain_language_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// Done once per process before the first engine: tesseract's diagnostics (a missing file, a
// picture without text) are answers here, never lines on the standard error stream.
void prepare_process() {
    static std::once_flag once;
    std::call_once(once, [] {
        tesseract::TessBaseAPI quiet;
        quiet.SetVariable("debug_file", "/dev/null");
    });
}

// Done once per thread before its first reading: tesseract's OpenMP loops run on the reading
// thread itself. The work is already spread over threads the resource governor sizes, and a
// second layer of threads under each made every reading many times slower on a busy computer.
// The setting belongs to the thread that makes it, hence once per thread.
void prepare_thread() {
    thread_local bool done = false;
    if (done) return;
    omp_set_max_active_levels(0);
    done = true;
}

// The folder tesseract was built to read, found by asking it once for a language no file
// holds (nothing is loaded). Asked only while TESSDATA_PREFIX is not set, which tesseract
// would otherwise answer with.
const std::string& built_in_folder() {
    static const std::string folder = [] {
        prepare_process();
        tesseract::TessBaseAPI probe;
        (void)probe.Init(nullptr, "orrerium-no-such-language");
        const char* path = probe.GetDatapath();
        return path && *path ? std::string(path) : std::string("/usr/share/tesseract-ocr/5/tessdata/");
    }();
    return folder;
}

struct Engine {
    std::unique_ptr<tesseract::TessBaseAPI> api;
    std::string requested;  // the language asked for; empty when none was
    std::string folder;
    std::string language;   // what it was started with
};

std::optional<Engine> engine_for_language(const std::string& language, const std::string& folder) {
    if (!plain_language_name(language)) return std::nullopt;
    prepare_process();
    try {
        auto api = std::make_unique<tesseract::TessBaseAPI>();
        if (api->Init(folder.c_str(), language.c_str(), tesseract::OEM_DEFAULT) != 0) return std::nullopt;
        api->SetPageSegMode(tesseract::PSM_AUTO);
        return Engine{std::move(api), {}, folder, language};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The languages the user's locale asks for, first choice first.
std::vector<std::string> profile_languages() {
    std::vector<std::string> out;
    auto add = [&](std::string_view locale) {
        if (auto l = language_of_locale(locale); l && std::find(out.begin(), out.end(), *l) == out.end())
            out.push_back(*l);
    };
    if (const char* list = std::getenv("LANGUAGE")) {
        std::string_view rest(list);
        while (!rest.empty()) {
            const auto colon = rest.find(':');
            add(rest.substr(0, colon));
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
    }
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"})
        if (const char* v = std::getenv(var); v && *v) {
            add(v);
            break;
        }
    return out;
}

std::vector<std::string> languages_in(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        if (p.extension() != ".traineddata") continue;
        std::error_code ec2;
        if (!fs::is_regular_file(p, ec2)) continue;
        std::string stem = p.stem().string();
        if (is_language_file(stem) && plain_language_name(stem)) out.push_back(std::move(stem));
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// First success wins: the language asked for; the user's own languages that are installed;
// the first installed language.
std::optional<Engine> create_engine(const std::optional<std::string>& language, const std::string& folder) {
    if (language) return engine_for_language(*language, folder);
    const auto installed = languages_in(folder);
    for (const auto& l : profile_languages())
        if (std::binary_search(installed.begin(), installed.end(), l))
            if (auto e = engine_for_language(l, folder)) return e;
    if (!installed.empty()) return engine_for_language(installed.front(), folder);
    return std::nullopt;
}

// Engines of threads that ended, kept for the next thread that reads the same language, so
// that a pool of short-lived workers does not load the language data again each time.
class IdleEngines {
  public:
    std::optional<Engine> take(const std::string& requested, const std::string& folder) {
        std::lock_guard lock(mutex_);
        for (auto it = engines_.begin(); it != engines_.end(); ++it)
            if (it->requested == requested && it->folder == folder) {
                Engine e = std::move(*it);
                engines_.erase(it);
                return e;
            }
        return std::nullopt;
    }
    void give(Engine e) {
        std::lock_guard lock(mutex_);
        engines_.push_back(std::move(e));
        if (engines_.size() > kept()) engines_.erase(engines_.begin());
    }

  private:
    // As many as the computer has threads to read on (at most 16): each holds a language's
    // model in memory, some tens of megabytes.
    static std::size_t kept() { return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 16); }
    std::mutex mutex_;
    std::vector<Engine> engines_;
};

IdleEngines& idle_engines() {
    // Never destroyed: a worker thread may end while the process is going down.
    static auto* engines = new IdleEngines;
    return *engines;
}

struct ThreadEngine {
    Engine engine;
    ~ThreadEngine() {
        if (engine.api) idle_engines().give(std::move(engine));
    }
};
thread_local ThreadEngine t_engine;

bool blank(std::string_view s) {
    int32_t i = 0;
    const auto n = static_cast<int32_t>(s.size());
    while (i < n) {
        UChar32 c;
        U8_NEXT(s.data(), i, n, c);
        if (c < 0 || !u_isUWhiteSpace(c)) return false;
    }
    return true;
}

std::string take_text(char* text) {
    std::string out = text ? text : "";
    delete[] text;
    return out;
}

// Tesseract's own picture limit is far above what any reading is handed; a side beyond it
// is refused rather than handed over.
constexpr uint32_t kLargestSide = 32767;

std::atomic<uint64_t> g_engine_runs{0};

class TesseractBackend final : public OcrBackend {
  public:
    TesseractBackend(std::optional<std::string> language, uint32_t max_dimension, std::string folder)
        : language_(std::move(language)), max_(max_dimension), folder_(std::move(folder)) {}

    BackendInfo info() const override { return {std::string(kEngineName), language_, max_}; }

    std::expected<RawRecognition, OcrError> recognize(const umbra::Picture& image) const override {
        const umbra::Picture converted = image.layout == umbra::PixelLayout::Rgb8 ? umbra::Picture{} : umbra::to_rgb8(image);
        const umbra::Picture& rgb = image.layout == umbra::PixelLayout::Rgb8 ? image : converted;
        if (rgb.width == 0 || rgb.height == 0) return RawRecognition{};
        if (rgb.width > kLargestSide || rgb.height > kLargestSide)
            return std::unexpected(OcrError::read_failed("the picture is larger than the recogniser takes (" +
                                                         std::to_string(rgb.width) + " × " +
                                                         std::to_string(rgb.height) + " pixels)"));
        if (rgb.data.size() < rgb.row_bytes() * rgb.height)
            return std::unexpected(OcrError::read_failed("the picture holds fewer pixels than its size says"));

        g_engine_runs.fetch_add(1, std::memory_order_relaxed);
        prepare_thread();
        const std::string requested = language_.value_or("");
        ThreadEngine& mine = t_engine;
        if (!mine.engine.api || mine.engine.requested != requested || mine.engine.folder != folder_) {
            auto fresh = idle_engines().take(requested, folder_);
            if (!fresh) {
                fresh = create_engine(language_, folder_);
                if (fresh) fresh->requested = requested;
            }
            if (!fresh)
                return std::unexpected(OcrError::unavailable(language_ ? "no engine could be started for " + *language_
                                                                       : "no engine could be started on this computer"));
            if (mine.engine.api) idle_engines().give(std::move(mine.engine));
            mine.engine = std::move(*fresh);
        }
        tesseract::TessBaseAPI& api = *mine.engine.api;
        try {
            api.SetImage(rgb.data.data(), static_cast<int>(rgb.width), static_cast<int>(rgb.height), 3,
                         static_cast<int>(rgb.row_bytes()));
            if (api.Recognize(nullptr) != 0) {
                api.Clear();
                return std::unexpected(OcrError::read_failed("tesseract could not recognise the picture"));
            }
            RawRecognition out = collect(api);
            api.Clear();
            return out;
        } catch (const std::exception& e) {
            api.Clear();
            return std::unexpected(OcrError::read_failed(e.what()));
        }
    }

  private:
    static RawRecognition collect(tesseract::TessBaseAPI& api) {
        RawRecognition out;
        std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
        if (!it || it->Empty(tesseract::RIL_BLOCK)) return out;
        do {
            if (it->Empty(tesseract::RIL_TEXTLINE)) continue;
            std::string line = take_text(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
            // Tesseract ends every line with a line break of its own (and a paragraph's last
            // one with two); the lines are joined by the caller.
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            const bool keep = !blank(line);
            if (keep) out.lines.push_back(std::move(line));
            do {
                if (keep && !it->Empty(tesseract::RIL_WORD)) {
                    OcrWord w;
                    w.text = take_text(it->GetUTF8Text(tesseract::RIL_WORD));
                    // Tesseract turns a block whose lines run up or down the picture and reads
                    // it as vertical writing or as a page on its side; it says so per block.
                    tesseract::Orientation orientation = tesseract::ORIENTATION_PAGE_UP;
                    tesseract::WritingDirection direction = tesseract::WRITING_DIRECTION_LEFT_TO_RIGHT;
                    tesseract::TextlineOrder order = tesseract::TEXTLINE_ORDER_TOP_TO_BOTTOM;
                    float deskew = 0;
                    it->Orientation(&orientation, &direction, &order, &deskew);
                    w.turned = orientation != tesseract::ORIENTATION_PAGE_UP ||
                               direction == tesseract::WRITING_DIRECTION_TOP_TO_BOTTOM;
                    const float conf = it->Confidence(tesseract::RIL_WORD);
                    if (conf >= 0) w.confidence = std::clamp(conf / 100.0f, 0.0f, 1.0f);
                    int left = 0, top = 0, right = 0, bottom = 0;
                    if (it->BoundingBox(tesseract::RIL_WORD, &left, &top, &right, &bottom)) {
                        w.x = static_cast<float>(left);
                        w.y = static_cast<float>(top);
                        w.width = static_cast<float>(std::max(0, right - left));
                        w.height = static_cast<float>(std::max(0, bottom - top));
                    }
                    out.words.push_back(std::move(w));
                }
                if (it->IsAtFinalElement(tesseract::RIL_TEXTLINE, tesseract::RIL_WORD)) break;
            } while (it->Next(tesseract::RIL_WORD));
        } while (it->Next(tesseract::RIL_TEXTLINE));
        return out;
    }

    std::optional<std::string> language_;
    uint32_t max_;
    std::string folder_;
};

class NoneBackend final : public OcrBackend {
  public:
    explicit NoneBackend(std::string reason) : reason_(std::move(reason)) {}
    BackendInfo info() const override { return {"none", std::nullopt, 0}; }
    std::optional<OcrError> unavailable() const override { return OcrError::unavailable(reason_); }
    std::expected<RawRecognition, OcrError> recognize(const umbra::Picture&) const override {
        return std::unexpected(OcrError::unavailable(reason_));
    }

  private:
    std::string reason_;
};

struct CapabilityCache {
    std::shared_mutex lock;
    std::shared_ptr<const OcrCapability> value;
};
CapabilityCache& capability_cache() {
    static CapabilityCache cache;
    return cache;
}

OcrCapability probe() {
    const std::string folder = data_folder();
    auto languages = languages_in(folder);
    auto engine = create_engine(std::nullopt, folder);
    std::optional<std::string> language;
    if (engine) {
        language = engine->language;
        // The probe's engine is the first reading's: handed to the next thread that reads.
        engine->requested = language.value_or("");
        idle_engines().give(std::move(*engine));
    }
    return compose_capability(std::move(languages), engine.has_value(), std::move(language), 0);
}

}  // namespace

uint64_t engine_runs() { return g_engine_runs.load(std::memory_order_relaxed); }

std::string data_folder() {
    if (const char* env = std::getenv("TESSDATA_PREFIX"); env && *env) {
        std::string f = env;
        if (f.back() != '/') f += '/';
        return f;
    }
    return built_in_folder();
}

std::vector<std::string> recognizer_languages() { return languages_in(data_folder()); }

std::shared_ptr<const OcrCapability> availability() {
    CapabilityCache& cache = capability_cache();
    {
        std::shared_lock read(cache.lock);
        if (cache.value) return cache.value;
    }
    // Computed outside the lock: two first callers may both probe; the later one stays.
    auto fresh = std::make_shared<const OcrCapability>(probe());
    std::unique_lock write(cache.lock);
    cache.value = fresh;
    return fresh;
}

void forget_availability() {
    CapabilityCache& cache = capability_cache();
    std::unique_lock write(cache.lock);
    cache.value.reset();
}

std::unique_ptr<OcrBackend> open_backend() {
    const auto cap = availability();
    if (!cap->available) return std::make_unique<NoneBackend>(cap->detail);
    return std::make_unique<TesseractBackend>(cap->engine_language, cap->max_image_dimension, data_folder());
}

}  // namespace glimmer::ocr
