#include "analytics/analytics.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "core/dates.h"
#include "core/text.h"
#include "outbox/outbox.h"
#include "platform/digest.h"
#include "platform/durable.h"
#include "settings/change.h"
#include "settings/folders.h"
#include "settings/published.h"
#include "settings/settings.h"

namespace analytics {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxIdFile = 4096;

// Only a date of the form the callers pass becomes part of a file name.
bool plain_day(std::string_view day) {
    if (day.size() != 10 || day[4] != '-' || day[7] != '-') return false;
    for (std::size_t i = 0; i < day.size(); ++i)
        if (i != 4 && i != 7 && (day[i] < '0' || day[i] > '9')) return false;
    return true;
}

std::string new_install_id(const fs::path& base) {
    const int64_t nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    platform::Blake3 h;
    h.update(fmt::format("{}-{}-{}", nanos, ::getpid(), base.string()));
    return h.hex();
}


}  // namespace

core::Json record_of(std::string_view install_id, std::string_view day, const AnalyticsEvent& event) {
    core::Json j = core::Json::object();
    j["record"] = kRecordName;
    j["app_version"] = ORRERIUM_VERSION;
    j["os"] = "linux";
    j["install_id"] = std::string(install_id);
    j["day"] = std::string(day);
    std::visit(
        [&](const auto& e) {
            using E = std::remove_cvref_t<decltype(e)>;
            if constexpr (std::is_same_v<E, ImportCompleted>) {
                j["event"] = "import_completed";
                j["imported"] = e.imported;
                j["auto_sorted"] = e.auto_sorted;
                j["unsure"] = e.unsure;
                j["duplicates_found"] = e.duplicates_found;
            } else if constexpr (std::is_same_v<E, ClassifyAction>) {
                j["event"] = "classify_action";
                j["corrected"] = e.corrected;
            } else if constexpr (std::is_same_v<E, FeatureUsed>) {
                j["event"] = "feature_used";
                j["feature"] = e.feature;
            } else {
                j["event"] = "opt_out_changed";
                j["enabled"] = e.enabled;
            }
        },
        event);
    return j;
}

Result<std::string> install_id(const fs::path& base) {
    {
        // Only the program's own file, read through the folder held: a link or a second name
        // put at the id's name (a library on a drive others write to) never makes another file's
        // bytes the id every usage record and lesson parcel carries. Read only as far as an id
        // could reach: a file grown past that is no id. Either is written anew.
        auto held = outbox::hold_base(base, false);
        if (auto text = held ? held->read_file(kInstallIdFile, kMaxIdFile) : std::nullopt) {
            const std::string_view id = core::trim_white_space(*text);
            if (!id.empty()) return std::string(id);
        }
    }
    const std::string id = new_install_id(base);
    auto held = outbox::hold_base(base, true);
    if (!held) return fail(std::move(held.error()));
    if (auto ok = held->write_file(kInstallIdFile, id); !ok) return fail(std::move(ok.error()));
    return id;
}

void record_event(const fs::path& base, std::string_view day, const AnalyticsEvent& event) {
    if (!settings::ANALYTICS_ACTIVE.load()) return;
    if (!plain_day(day)) return;
    auto id = install_id(base);
    if (!id) return;
    auto folder = outbox::hold_channel(base, kChannel, true);
    if (!folder) return;
    std::string line;
    try {
        line = record_of(*id, day, event).dump(-1, ' ', false, core::Json::error_handler_t::replace);
    } catch (...) {
        return;
    }
    line.push_back('\n');
    // One write of the whole line with O_APPEND, so lines of two writers never interleave;
    // never through a link at the record's name.
    if (!folder->append(fmt::format("{}.jsonl", day), line)) return;
    outbox::trim_channel(base, kChannel);
}

// A usage record goes into a library's own folder only while that folder is there: a library
// deleted or unplugged is never re-created, catalog-less, by a count of a click.
bool library_folder_present(const fs::path& orrerium_folder) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(orrerium_folder, ec)) && !ec;
}

Status analytics_note_feature_used(command::CallContext& ctx, std::string feature) {
    const auto s = ctx.state.settings_copy();
    if (settings::is_blank(s.library_root)) return {};
    const fs::path folder = fs::path(*s.library_root) / ".orrerium";
    if (!library_folder_present(folder)) return {};
    record_event(folder, core::today_ymd(), FeatureUsed{std::move(feature)});
    return {};
}

void register_commands(command::CommandTable& table) {
    settings::install_opt_out_recorder([](const fs::path& orrerium_folder, const std::string& day, bool enabled) {
        if (library_folder_present(orrerium_folder)) record_event(orrerium_folder, day, OptOutChanged{enabled});
    });
    table.bind<&analytics_note_feature_used>("analytics_note_feature_used");
}

}  // namespace analytics
