#include "outbox/bug_reports.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "core/dates.h"
#include "core/strict_json.h"
#include "core/text.h"
#include "core/utf8.h"
#include "outbox/outbox.h"
#include "platform/digest.h"
#include "platform/durable.h"
#include "settings/settings.h"

namespace outbox {

namespace fs = std::filesystem;
using core::Json;

void to_json(Json& j, const BugReportRecord& r) {
    j = Json::object();
    j["record"] = r.record;
    j["app_version"] = r.app_version;
    j["os"] = r.os;
    Json brains = Json::object();
    for (const auto& [name, version] : r.brains_versions) brains[name] = version;
    j["brains_versions"] = std::move(brains);
    j["day"] = r.day;
    j["what_happened"] = r.what_happened;
    j["what_expected"] = core::or_null(r.what_expected);
    j["log_excerpt"] = core::or_null(r.log_excerpt);
}

std::string report_text(const BugReportRecord& r) {
    return Json(r).dump(2, ' ', false, Json::error_handler_t::replace);
}

std::optional<BugReportRecord> parse_report(std::string_view text) {
    if (!strict_json::within_depth(text)) return std::nullopt;
    auto doc = strict_json::parse(text);
    if (!doc || !doc->value.is_object()) return std::nullopt;
    const Json& v = doc->value;
    auto text_of = [&](const char* key) -> std::optional<std::string> {
        auto it = v.find(key);
        if (it == v.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    // A key that may be missing or null, else must be a text; false when it is something else.
    auto optional_text = [&](const char* key, std::optional<std::string>& out) {
        auto it = v.find(key);
        if (it == v.end() || it->is_null()) return true;
        if (!it->is_string()) return false;
        out = it->get<std::string>();
        return true;
    };
    BugReportRecord r;
    auto record = text_of("record"), version = text_of("app_version"), os = text_of("os"), day = text_of("day"),
         happened = text_of("what_happened");
    if (!record || !version || !os || !day || !happened) return std::nullopt;
    auto brains = v.find("brains_versions");
    if (brains == v.end() || !brains->is_object()) return std::nullopt;
    for (const auto& [name, value] : brains->items()) {
        if (!value.is_string()) return std::nullopt;
        r.brains_versions[name] = value.get<std::string>();
    }
    if (!optional_text("what_expected", r.what_expected) || !optional_text("log_excerpt", r.log_excerpt))
        return std::nullopt;
    r.record = std::move(*record);
    r.app_version = std::move(*version);
    r.os = std::move(*os);
    r.day = std::move(*day);
    r.what_happened = std::move(*happened);
    return r;
}

namespace {

bool word_byte(char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '-' ||
           ch == '.' || static_cast<unsigned char>(ch) >= 0x80;
}

// Every occurrence of `what`, left to right and without overlap, replaced by `by`.
std::string replace_all(std::string_view text, std::string_view what, std::string_view by) {
    if (what.empty()) return std::string(text);
    std::string out;
    std::size_t at = 0;
    for (auto hit = text.find(what); hit != std::string_view::npos; hit = text.find(what, at)) {
        out.append(text.substr(at, hit - at)).append(by);
        at = hit + what.size();
    }
    out.append(text.substr(at));
    return out;
}

// Whole-word occurrences of `name` replaced by `by`.
std::string replace_word(std::string_view text, std::string_view name, std::string_view by) {
    if (name.empty()) return std::string(text);
    std::string out;
    std::size_t at = 0;
    for (auto hit = text.find(name); hit != std::string_view::npos; hit = text.find(name, hit + 1)) {
        const bool starts = hit == 0 || !word_byte(text[hit - 1]);
        const std::size_t end = hit + name.size();
        const bool ends = end == text.size() || !word_byte(text[end]);
        // The name of one of the masks themselves ("<path>") stays as it is.
        const bool mask = hit > 0 && text[hit - 1] == '<' && end < text.size() && text[end] == '>';
        if (!starts || !ends || mask || hit < at) continue;
        out.append(text.substr(at, hit - at)).append(by);
        at = end;
    }
    out.append(text.substr(at));
    return out;
}

// A byte that ends a path written in a log line.
bool path_end(char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '"' || ch == '\'' || ch == '`' || ch == '(' ||
           ch == ')' || ch == '<' || ch == '>' || ch == '[' || ch == ']' || ch == '{' || ch == '}' || ch == ',' ||
           ch == ';' || ch == '|';
}

// A byte after which a path may begin: the start of a line, a space, a quote, a bracket, or
// the separator of a key and its value ("path=/home/...", "file:///home/...").
// After "<library>" the rest of a photo's path stays: it is the part below the library.
bool path_may_follow(char ch) { return (path_end(ch) && ch != '>') || ch == '=' || ch == ':'; }

// Absolute ("/home/me/x") and home-relative ("~/x", "~me/x") paths replaced by "<path>".
std::string mask_paths(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const char ch = text[i];
        const bool may_start = i == 0 || path_may_follow(text[i - 1]);
        if (may_start && (ch == '/' || ch == '~')) {
            std::size_t end = i + 1;
            while (end < text.size() && !path_end(text[end])) ++end;
            const std::string_view token = text.substr(i, end - i);
            // A lone "/" or "~" (a fraction, an approximation) is no path.
            const bool named = token.find_first_not_of("/~.") != std::string_view::npos;
            const bool path = ch == '/' ? named : (named && token.find('/') != std::string_view::npos);
            if (path) {
                out.append("<path>");
                i = end;
                continue;
            }
        }
        out.push_back(ch);
        ++i;
    }
    return out;
}

std::string local_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char buffer[32];
    const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y%m%d-%H%M%S", &local);
    return std::string(buffer, n);
}

std::optional<std::string> read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

std::size_t characters(std::string_view s) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); i += core::utf8_char_length(s, i)) ++count;
    return count;
}

}  // namespace

std::string log_excerpt(std::string_view raw, std::string_view library, const std::vector<std::string>& user_names) {
    std::vector<std::string_view> lines;
    std::size_t at = 0;
    while (at < raw.size()) {
        const auto end = raw.find('\n', at);
        std::string_view line = raw.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    const std::size_t first = lines.size() > kExcerptLines ? lines.size() - kExcerptLines : 0;
    std::string joined;
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (i > first) joined.push_back('\n');
        joined.append(lines[i]);
    }
    std::string masked = mask_paths(replace_all(joined, library, "<library>"));
    for (const auto& name : user_names) masked = replace_word(masked, name, "<user>");
    return masked;
}

std::vector<std::string> login_names() {
    std::vector<std::string> names;
    auto add = [&](const char* name) {
        if (!name || !*name) return;
        if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
    };
    if (const passwd* entry = ::getpwuid(::geteuid())) add(entry->pw_name);
    add(std::getenv("USER"));
    add(std::getenv("LOGNAME"));
    // The longer name first, so that a name holding a shorter one is masked whole.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return names;
}

std::string report_file_name() {
    const auto nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    platform::Blake3 h;
    h.update(fmt::format("{}-{}", static_cast<int64_t>(nanos), ::getpid()));
    return fmt::format("{}-{}.json", local_stamp(), h.hex().substr(0, 8));
}

Status bug_report_submit(command::CallContext& ctx, std::string what_happened, std::optional<std::string> what_expected,
                         bool include_logs, std::optional<std::string> raw_log) {
    const std::string happened = core::trimmed(what_happened);
    if (happened.empty()) return fail("Say what happened first.");
    if (characters(happened) > kBugTextMostCharacters ||
        (what_expected && characters(*what_expected) > kBugTextMostCharacters))
        return fail("Keep it under 5000 characters \u2014 a short description is enough.");
    auto root = settings::library_root_or_refuse(ctx.state);
    if (!root) return fail(std::move(root.error()));
    // The report goes inside the library folder; one that is not there (its drive unplugged)
    // is never made anew by a report.
    std::error_code ec;
    if (!root->is_absolute() || !fs::is_directory(*root, ec))
        return fail(core::path_text(*root) + ": " + core::errno_text(ENOENT));

    BugReportRecord r;
    r.app_version = ORRERIUM_VERSION;
    r.os = "linux";
    r.day = core::today_ymd();
    r.what_happened = happened;
    if (what_expected && !core::trim_white_space(*what_expected).empty()) r.what_expected = std::move(*what_expected);
    if (include_logs && raw_log) r.log_excerpt = log_excerpt(*raw_log, core::path_text(*root), login_names());

    // Written only into the library's own outbox, reached without following a link: one made
    // at `.orrerium`, `outbox` or the channel's name refuses the report rather than write it (and
    // trim) in a folder of the user's.
    const fs::path base = *root / ".orrerium";
    auto folder = hold_channel(base, kBugChannel, true);
    if (!folder) return fail(std::move(folder.error()));
    if (auto ok = folder->write_new_file(report_file_name(), report_text(r)); !ok) return ok;
    trim_channel(base, kBugChannel);
    return {};
}

Result<std::vector<BugReportRecord>> bug_reports_list(command::CallContext& ctx) {
    auto root = settings::library_root_or_refuse(ctx.state);
    if (!root) return fail(std::move(root.error()));
    std::vector<BugReportRecord> out;
    for (const auto& file : list_channel(*root / ".orrerium", kBugChannel)) {
        auto text = read_text(file.file);
        if (!text) continue;
        if (auto r = parse_report(*text)) out.push_back(std::move(*r));
    }
    std::reverse(out.begin(), out.end());
    return out;
}

}  // namespace outbox
