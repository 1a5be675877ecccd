/*
 * Keeps one JSON object on disk, keyed by library path, whose entries each hold a time and a
 * sentence. Keeping or forgetting a note reads the whole file, changes it in memory and replaces
 * it; looking one up only reads. All three hold the same mutex around that work, so threads of
 * this process cannot overwrite each other's changes.
 */
#include "catalog/gone_note.h"

#include <ctime>
#include <mutex>

#include "core/json.h"
#include "platform/bounded_read.h"
#include "platform/data_home.h"
#include "platform/durable.h"

namespace catalog {

namespace fs = std::filesystem;

namespace {

constexpr const char kNoteFile[] = "libraries-gone.json";
// A handful of libraries at most; a file larger than this is not one Orrerium wrote.
constexpr uint64_t kMaxNoteBytes = 1024 * 1024;
// The notes kept; the oldest go first.
constexpr std::size_t kMaxNotes = 32;

std::mutex& note_mutex() {
    static std::mutex m;
    return m;
}

// The local time as a person reads it, to the minute.
std::string local_minute() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    if (!localtime_r(&now, &parts)) return {};
    char text[32];
    if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &parts) == 0) return {};
    return text;
}

// Works on the text alone, so the key stays the same once the folder is gone: "/a/x/../b" gives
// "/a/b".
std::string key_of(const fs::path& library_root) { return library_root.lexically_normal().string(); }

// A file that is missing, unreadable or not a JSON object gives an empty object, so the next note
// kept starts the file afresh.
core::Json read_notes(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(file, ec)) return core::Json::object();
    auto text = platform::read_plain_file(file, kMaxNoteBytes, "the notes of libraries that went missing");
    if (!text) return core::Json::object();
    // With exceptions off, bad JSON yields a discarded value, which is_object() turns down.
    auto notes = core::Json::parse(*text, nullptr, false);
    return notes.is_object() ? notes : core::Json::object();
}

}  // namespace

void keep_gone_note(const fs::path& library_root, std::string_view sentence) {
    auto home = platform::data_home_dir();
    if (!home) return;
    std::lock_guard lock(note_mutex());
    const fs::path file = *home / kNoteFile;
    core::Json notes = read_notes(file);
    notes[key_of(library_root)] = core::Json{{"at", local_minute()}, {"sentence", std::string(sentence)}};
    // The time text sorts in time order ("2024-09-30 23:59" comes before "2024-10-01 00:00"), so
    // comparing strings finds the oldest. An entry without a time sorts first and goes first.
    while (notes.size() > kMaxNotes) {
        auto oldest = notes.begin();
        for (auto it = notes.begin(); it != notes.end(); ++it)
            if (it.value().value("at", std::string()) < oldest.value().value("at", std::string())) oldest = it;
        notes.erase(oldest);
    }
    (void)platform::replace_file_durably(file, notes.dump(2));
}

std::optional<GoneNote> gone_note(const fs::path& library_root) {
    const fs::path home = platform::resolve_data_home(platform::Environment::from_process());
    if (home.empty() || !home.is_absolute()) return std::nullopt;
    std::lock_guard lock(note_mutex());
    const core::Json notes = read_notes(home / kNoteFile);
    const auto it = notes.find(key_of(library_root));
    if (it == notes.end() || !it->is_object()) return std::nullopt;
    const std::string sentence = it->value("sentence", std::string());
    if (sentence.empty()) return std::nullopt;
    return GoneNote{it->value("at", std::string()), sentence};
}

void forget_gone_note(const fs::path& library_root) {
    const fs::path home = platform::resolve_data_home(platform::Environment::from_process());
    if (home.empty() || !home.is_absolute()) return;
    std::lock_guard lock(note_mutex());
    const fs::path file = home / kNoteFile;
    core::Json notes = read_notes(file);
    // Nothing was kept for this library, so the file is not rewritten.
    if (notes.erase(key_of(library_root)) == 0) return;
    (void)platform::replace_file_durably(file, notes.dump(2));
}

}  // namespace catalog
