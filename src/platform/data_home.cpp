/*
 * Works out where the program's own data lives and creates those folders.
 * Environment::from_process gathers the inputs once, and the look-ups then work from that value,
 * which lets a hand-built one stand in. The install-wide folder beside the program is tried first,
 * then the per-user one; data_home_dir creates the choice, while resolve_data_home only names it.
 * The log, scratch and model folders hang below the created data home. The rest are text helpers
 * for log times, journal paths and error messages.
 */
#include "platform/data_home.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "core/dates.h"
#include "platform/durable.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

// An unset variable and an empty one both give an empty path, which the callers' is_absolute tests
// then reject.
fs::path env_path(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? fs::path(v) : fs::path();
}

std::string errno_text(int err) { return std::strerror(err); }

bool is_folder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

}  // namespace

// Walks the path from the top, so "/a/b/c" checks or makes "/a", then "/a/b", then "/a/b/c". The
// root and the empty last part left by a trailing slash are skipped. stat follows links, so a link
// to a folder counts as a folder.
Result<void> make_folders(const fs::path& path) {
    fs::path built;
    for (const auto& part : path) {
        built /= part;
        if (part.empty() || built == built.root_path()) continue;
        struct stat st {};
        if (::stat(built.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return fail(errno_text(ENOTDIR));
            continue;
        }
        // EEXIST is accepted because another process may create the folder between the stat and
        // this call.
        if (::mkdir(built.c_str(), 0755) != 0 && errno != EEXIST) return fail(errno_text(errno));
        (void)sync_folder(built.parent_path().empty() ? fs::path(".") : built.parent_path());
    }
    return {};
}

Environment Environment::from_process() {
    Environment env;
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    env.program_dir = ec ? fs::path() : exe.parent_path();
    env.home = env_path("HOME");
    const bool home_known = env.home.is_absolute();
    env.config_home = env_path("XDG_CONFIG_HOME");
    // A relative XDG value is treated as unset, as the XDG rules ask. The fallback needs an
    // absolute home; without one the field stays empty.
    if (!env.config_home.is_absolute()) env.config_home = home_known ? env.home / ".config" : fs::path();
    env.data_home = env_path("XDG_DATA_HOME");
    if (!env.data_home.is_absolute()) env.data_home = home_known ? env.home / ".local/share" : fs::path();
    return env;
}

Result<fs::path> known_pictures_folder(const Environment& env) {
    // user-dirs.dirs lines look like: XDG_PICTURES_DIR="$HOME/Pictures"
    const bool home_known = env.home.is_absolute();
    if (!env.config_home.empty()) {
        std::ifstream in(env.config_home / "user-dirs.dirs");
        std::string line;
        while (std::getline(in, line)) {
            constexpr std::string_view key = "XDG_PICTURES_DIR=";
            if (!line.starts_with(key)) continue;
            std::string value = line.substr(key.size());
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            // The five characters of "$HOME" are replaced by the home path: with home "/home/u",
            // "$HOME/Pictures" becomes "/home/u/Pictures". An entry that can't be used doesn't end
            // the search; later lines are still tried.
            if (value.starts_with("$HOME")) {
                if (!home_known) continue;
                value = env.home.string() + value.substr(5);
            }
            // A Pictures entry that is the home folder itself means "no Pictures folder".
            if (!value.empty() && value.front() == '/' && fs::path(value) != env.home) return fs::path(value);
        }
    }
    if (!home_known) return fail("Orrerium could not find your Pictures folder (HOME is not set).");
    return env.home / "Pictures";
}

std::optional<fs::path> install_data_dir(const Environment& env) {
    if (env.program_dir.empty()) return std::nullopt;
    const fs::path folder = env.program_dir / "data";
    if (is_folder(folder) && !is_folder(env.program_dir / "deps")) return folder;
    return std::nullopt;
}

std::optional<fs::path> data_home_candidate(const Environment& env) {
    if (!env.data_home.is_absolute()) return std::nullopt;
    return env.data_home / "Orrerium";
}

std::optional<fs::path> pictures_data_home(const Environment& env) {
    auto pictures = known_pictures_folder(env);
    if (!pictures) return std::nullopt;
    return *pictures / "Orrerium" / "_Orrerium App Data";
}

Result<fs::path> ensure_folder(const fs::path& path) {
    if (auto made = make_folders(path); !made)
        return fail(fmt::format("Orrerium could not create \"{}\" ({}).", path.string(), made.error()));
    return path;
}

Result<fs::path> data_home_dir(const Environment& env) {
    if (auto install = install_data_dir(env)) return ensure_folder(*install);
    auto per_user = data_home_candidate(env);
    if (!per_user) return fail("Orrerium could not find where to keep its own data (HOME is not set).");
    return ensure_folder(*per_user);
}

Result<fs::path> data_home_dir() { return data_home_dir(Environment::from_process()); }

// Keeps the same order as data_home_dir, install folder first. If the two ever differed, the lock
// and the data would end up in different folders.
fs::path resolve_data_home(const Environment& env) {
    if (auto install = install_data_dir(env)) return *install;
    // Without a home folder this is a relative path, which callers take as "unknown".
    if (auto per_user = data_home_candidate(env)) return *per_user;
    return fs::path(".local/share") / "Orrerium";
}

fs::path pictures_dir(const Environment& env) {
    auto known = known_pictures_folder(env);
    return known ? *known : env.home / "Pictures";
}

Result<fs::path> logs_dir(const Environment& env) {
    auto home = data_home_dir(env);
    if (!home) return home;
    return ensure_folder(*home / "logs");
}

Result<fs::path> scratch_dir() {
    auto home = data_home_dir();
    if (!home) return home;
    return ensure_folder(*home / "scratch");
}

Result<fs::path> models_dir(const Environment& env) {
    auto home = data_home_dir(env);
    if (!home) return home;
    return ensure_folder(*home / "models");
}

std::string now_stamp() {
    const auto now = std::chrono::system_clock::now();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() % 1000000000;
    // Picks the shortest of 0, 3, 6 or 9 digits that loses nothing: 120000000 ns needs 3,
    // 120500000 ns needs 6, and 120500001 ns needs 9.
    const int digits = ns == 0 ? 0 : ns % 1000000 == 0 ? 3 : ns % 1000 == 0 ? 6 : 9;
    return core::rfc3339_local(now, digits);
}

Status append_log_line(const fs::path& logs, std::string_view message) {
    // "a" makes each write land at the end of the file, and "e" keeps the descriptor from being
    // inherited by programs started meanwhile.
    std::FILE* f = std::fopen((logs / "orrerium.log").c_str(), "ae");
    if (!f) return fail(errno_text(errno));
    const std::string line = now_stamp() + " " + std::string(message) + "\n";
    const bool wrote = std::fwrite(line.data(), 1, line.size(), f) == line.size();
    // Saved at once, because fclose may overwrite errno.
    const int write_err = errno;
    // The line may still sit in the stream's buffer until now, so a full disk can show up only
    // when closing.
    const bool closed = std::fclose(f) == 0;
    if (!wrote) return fail(errno_text(write_err));
    if (!closed) return fail(errno_text(errno));
    return {};
}

std::string path_text(const fs::path& path) {
    const std::string& raw = path.native();
    std::string out;
    out.reserve(raw.size());
    std::size_t i = 0;
    while (i < raw.size()) {
        const auto c = static_cast<unsigned char>(raw[i]);
        // The lead byte gives the sequence length; 0 marks a byte that can't start one, such as a
        // stray continuation byte.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = len > 0 && i + len <= raw.size();
        for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(raw[i + k]) >> 6) == 2;
        if (ok && len > 1) {
            // Refuse overlong forms, surrogates and values past U+10FFFF.
            uint32_t cp = c & (0x7F >> len);
            // Joins six bits from each following byte. For C3 A9 the lead leaves 3, and 3 * 64 +
            // 0x29 gives 0xE9, which is above the two-byte minimum of 0x80 and so is kept.
            for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(raw[i + k]) & 0x3F);
            const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
            ok = cp >= least[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (ok) {
            out.append(raw, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // Moves on by one byte only, so a valid character right after a broken sequence
            // survives. Each rejected byte gets its own U+FFFD.
            ++i;
        }
    }
    return out;
}

// "Permission denied (os error 13)." is cut at the bracket and lower-cased to "permission denied".
// The result is never empty, so a sentence built around it stays whole.
std::string plain_error_text(std::string_view message) {
    std::string text(message);
    if (const auto cut = text.find(" (os error "); cut != std::string::npos) text.resize(cut);
    auto trim = [](std::string& s) {
        const auto first = s.find_first_not_of(" \t\r\n\f\v");
        if (first == std::string::npos) {
            s.clear();
            return;
        }
        s = s.substr(first, s.find_last_not_of(" \t\r\n\f\v") - first + 1);
    };
    trim(text);
    while (!text.empty() && text.back() == '.') text.pop_back();
    // Trimmed again because removing the full stops can expose a space, as in "failed .".
    trim(text);
    if (text.empty()) return "the system gave no reason";
    // Lowers the first letter only before a lower-case one, so "I/O error" and other leading
    // capitals keep their form.
    if (text.size() >= 2 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z')
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}


}  // namespace platform
