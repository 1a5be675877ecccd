#include "steward/steward_consume.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include "core/strict_json.h"
#include "core/text.h"
#include "core/utf8.h"
#include "platform/data_home.h"
#include "platform/durable.h"
#include "platform/own_files.h"

namespace steward_consume {

namespace {

using strict_json::Cursor;
using strict_json::read_member;
using strict_json::RecordField;

// Larger than any record the program writes; a bigger file is not one.
constexpr std::uintmax_t kMaxRecordBytes = 1 << 20;

std::mutex key_mutex;
std::optional<std::string> test_key;

std::optional<int64_t> signed_field(const core::Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return std::nullopt;
    if (it->is_number_unsigned()) {
        const auto u = it->get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    if (it->is_number_integer()) return it->get<int64_t>();
    return std::nullopt;
}

std::optional<std::string> text_field(const core::Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A record file of ours, whole, or none when it is missing, too large or unreadable.
std::optional<std::string> read_small_file(const fs::path& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (ec || size > kMaxRecordBytes) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return text;
}

constexpr RecordField<InstallRecord> kInstallFields[] = {
    {"manifest_seq", true, read_member<&InstallRecord::manifest_seq>},
    {"model_version", true, read_member<&InstallRecord::model_version>},
    {"vocabulary_id", true, read_member<&InstallRecord::vocabulary_id>},
    {"feature_schema_version", true, read_member<&InstallRecord::feature_schema_version>},
    {"sha256", true, read_member<&InstallRecord::sha256>},
    {"installed_at_unix", true, read_member<&InstallRecord::installed_at_unix>},
};

Status read_denied(const Cursor& c, RefusalMemo& m) {
    if (!c.value().is_object()) return fail(c.invalid_type("a map"));
    std::size_t i = 0;
    for (auto it = c.value().begin(); it != c.value().end(); ++it, ++i) {
        int64_t at = 0;
        if (auto ok = strict_json::read(c.child(i, it.value()), at); !ok) return ok;
        m.denied[it.key()] = at;
    }
    return {};
}

constexpr RecordField<RefusalMemo> kMemoFields[] = {
    {"last", false, read_member<&RefusalMemo::last>},
    {"last_at_unix", false, read_member<&RefusalMemo::last_at_unix>},
    {"denied", true, read_denied},
};

int64_t saturating_age(int64_t now, int64_t then) {
    int64_t age = 0;
    if (__builtin_sub_overflow(now, then, &age)) return then < 0 ? std::numeric_limits<int64_t>::max()
                                                                 : std::numeric_limits<int64_t>::min();
    return age;
}


}  // namespace

// ---- the key and the places

std::optional<updater::MinisignKey> model_key() {
    std::string text;
    {
        std::lock_guard lock(key_mutex);
        text = test_key ? *test_key : std::string(ORRERIUM_STEWARD_MODEL_KEY);
    }
    return updater::decode_public_key(text);
}

void set_model_key_for_tests(std::optional<std::string> key_text) {
    std::lock_guard lock(key_mutex);
    test_key = std::move(key_text);
}

fs::path base_dir(const fs::path& data_home) { return data_home / "steward" / "base"; }
fs::path model_dir(const fs::path& data_home) { return data_home / "steward" / "model"; }
std::string listing_url() { return updater::relay_endpoint().origin + "/depot/steward/latest.json"; }

std::mutex& folders_lock() {
    static std::mutex m;
    return m;
}

int64_t now_unix() {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return secs < 0 ? 0 : static_cast<int64_t>(secs);
}

// ---- install records

Result<std::string> ModelInstallRecord::serialize() const {
    core::Json j = core::Json::object();
    j["model_version"] = model_version;
    j["installed_at_unix"] = installed_at_unix;
    j["from_version"] = from_version;
    j["trained_on"] = trained_on;
    j["trained_at"] = trained_at;
    j["notes"] = notes;
    j["zip_sha256"] = zip_sha256;
    try {
        return j.dump(2, ' ', false, core::Json::error_handler_t::strict);
    } catch (const core::Json::exception& e) {
        return fail(core::strip_json_exception_prefix(e.what()));
    }
}

std::optional<ModelInstallRecord> read_install_record(const fs::path& folder) {
    const auto text = read_small_file(folder / "install.json");
    if (!text || !strict_json::within_depth(*text)) return std::nullopt;
    auto doc = strict_json::parse(*text);
    if (!doc || !doc->value.is_object()) return std::nullopt;
    const core::Json& o = doc->value;
    ModelInstallRecord r;
    auto model_version = signed_field(o, "model_version");
    auto installed_at = signed_field(o, "installed_at_unix");
    auto from_version = signed_field(o, "from_version");
    auto trained_on = signed_field(o, "trained_on");
    auto trained_at = text_field(o, "trained_at");
    auto notes = text_field(o, "notes");
    auto zip = text_field(o, "zip_sha256");
    if (!model_version || !installed_at || !from_version || !trained_on || !trained_at || !notes || !zip)
        return std::nullopt;
    r.model_version = *model_version;
    r.installed_at_unix = *installed_at;
    r.from_version = *from_version;
    r.trained_on = *trained_on;
    r.trained_at = std::move(*trained_at);
    r.notes = std::move(*notes);
    r.zip_sha256 = std::move(*zip);
    return r;
}

std::optional<InstallRecord> read_installed_record(const fs::path& base_folder) {
    const auto text = read_small_file(base_folder / "installed.json");
    if (!text || !strict_json::within_depth(*text)) return std::nullopt;
    auto doc = strict_json::parse(*text);
    if (!doc || !doc->value.is_object()) return std::nullopt;
    InstallRecord r;
    if (!strict_json::read_fields<InstallRecord>(Cursor(*doc), "InstallRecord", kInstallFields, r)) return std::nullopt;
    return r;
}

Status write_installed_record(const fs::path& base_folder, const InstallRecord& r) {
    core::Json j = core::Json::object();
    j["manifest_seq"] = r.manifest_seq;
    j["model_version"] = r.model_version;
    j["vocabulary_id"] = r.vocabulary_id;
    j["feature_schema_version"] = r.feature_schema_version;
    j["sha256"] = r.sha256;
    j["installed_at_unix"] = r.installed_at_unix;
    return write_file_atomically(base_folder / "installed.json", strict_json::dump_pretty(j));
}

Status write_file_atomically(const fs::path& path, std::string_view bytes) {
    const fs::path folder = path.parent_path();
    // The folder is held: the temporary and the file are made, renamed and removed through it,
    // never through a link at either name.
    if (auto made = platform::ensure_folder(folder); !made)
        return fail("could not prepare " + core::path_text(folder) + ": " + made.error());
    auto held = platform::OwnFolder::open(folder);
    if (!held) return fail("could not prepare " + core::path_text(folder) + ": " + held.error());
    const std::string name = path.filename().string();
    const std::string tmp = fs::path(name).replace_extension(".tmp").string();
    // A temporary left by a write cut short goes first, and the new one is made new: a file
    // planted under the name in between is refused, never written into.
    (void)held->remove_file(tmp);
    if (auto ok = held->write_new_file(tmp, bytes); !ok) return fail("could not write " + ok.error());
    if (auto ok = held->rename_replacing(tmp, name); !ok) {
        (void)held->remove_file(tmp);
        return fail("could not finish writing " + core::path_text(path) + ": " + ok.error());
    }
    (void)held->sync();
    return {};
}

namespace {

// Removes the program's own file `path` (a link there as a link); nothing there is no error.
Status remove_own_record(const fs::path& path) {
    auto held = platform::OwnFolder::open(path.parent_path());
    if (!held) return {};  // no folder, no file
    auto removed = held->remove_file(path.filename().string());
    if (!removed) return fail(std::move(removed.error()));
    return {};
}

}  // namespace

// ---- base bundles

Result<std::optional<steward::BaseBundle>> read_base_file(const fs::path& folder, std::string_view name) {
    const fs::path path = folder / name;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        const int err = errno;
        std::error_code ec;
        if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return std::optional<steward::BaseBundle>{};
        return fail("could not read " + core::path_text(path) + ": " + core::errno_text(err ? err : EIO));
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return fail("could not read " + core::path_text(path) + ": " + core::errno_text(EIO));
    auto bundle = steward::read_base_bundle(text);
    if (!bundle) return fail(std::move(bundle.error()));
    return std::optional<steward::BaseBundle>(std::move(*bundle));
}

Status write_base_file(const fs::path& folder, std::string_view name, const std::optional<steward::BaseBundle>& bundle) {
    const fs::path path = folder / name;
    if (bundle) return write_file_atomically(path, steward::pretty_text(*bundle));
    if (auto removed = remove_own_record(path); !removed)
        return fail("could not clear " + core::path_text(path) + ": " + removed.error());
    return {};
}

KeptFiles keep_files(std::initializer_list<fs::path> paths) {
    KeptFiles kept;
    for (const fs::path& path : paths) {
        std::optional<std::string> bytes;
        std::ifstream in(path, std::ios::binary);
        if (in) bytes = std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        kept.files.emplace_back(path, std::move(bytes));
    }
    return kept;
}

void put_back(const KeptFiles& kept) {
    for (const auto& [path, bytes] : kept.files) {
        if (bytes) {
            (void)write_file_atomically(path, *bytes);
        } else {
            (void)remove_own_record(path);
        }
    }
}

namespace {

// The base that was in use while another takes its place (a roll-back, or a base adopted from
// the shelf): written here before `current.json` changes, and renamed to `previous.json` once
// it has, so a kill between the two never leaves both files holding the same base with the
// other one gone.
constexpr std::string_view kLeavingCurrent = "leaving.json";

std::function<void()>& current_written_slot() {
    static std::function<void()> slot;
    return slot;
}

// Sets the base-model record's version to the one now current, as the roll-back does.
void record_current_version(const fs::path& base, int64_t now) {
    auto restored = read_base_file(base, "current.json");
    const std::string version = restored && *restored ? (*restored)->version : std::string();
    if (auto record = read_installed_record(base)) {
        record->model_version = version;
        record->installed_at_unix = now;
        (void)write_installed_record(base, *record);
    }
}

// Puts `bundle` in use as `current.json`, the base in use before it (if any) becoming
// `previous.json`; with none, no previous is left. What `current.json` held is put back when
// the last step fails.
Status put_base_in_use(const fs::path& base, const steward::BaseBundle& bundle,
                       const std::optional<steward::BaseBundle>& current) {
    const KeptFiles current_bytes = keep_files({base / "current.json"});
    const fs::path leaving = base / kLeavingCurrent;
    if (current)
        if (auto ok = write_base_file(base, kLeavingCurrent, *current); !ok) {
            (void)remove_own_record(leaving);
            return ok;
        }
    if (auto ok = write_base_file(base, "current.json", bundle); !ok) {
        (void)remove_own_record(leaving);
        return ok;
    }
    if (const auto& observer = current_written_slot()) observer();
    Status kept = current ? Status{} : write_base_file(base, "previous.json", std::nullopt);
    if (current) {
        auto held = platform::OwnFolder::open(base);
        if (!held) kept = fail("could not keep the previous base: " + held.error());
        else if (auto ok = held->rename_replacing(kLeavingCurrent, "previous.json"); !ok)
            kept = fail("could not keep the previous base: " + ok.error());
        else (void)held->sync();
    }
    if (!kept) {
        // Both files would otherwise hold the same base, and the one in use before is lost.
        put_back(current_bytes);
        (void)remove_own_record(leaving);
    }
    return kept;
}

}  // namespace

Status adopt_base(const fs::path& base_folder, steward::BaseBundle bundle, std::string_view offered_version,
                  std::optional<std::string>& detail) {
    if (bundle.domain != kDomain)
        return fail("refused: this base model was trained for domain \"" + bundle.domain + "\", not \"" +
                    std::string(kDomain) + "\"");
    if (!offered_version.empty() && offered_version != bundle.version) {
        // A version the listing did not announce is reported as that, never as a bad signature.
        detail = "the listing offered model " + std::string(offered_version) + " and the file inside says it is " +
                 bundle.version + ". Nothing was installed.";
        return fail("refused: " + *detail);
    }
    auto current = read_base_file(base_folder, "current.json");
    if (!current) return fail(std::move(current.error()));
    // This very bundle is in use already (an adoption whose record a kill cut off, offered
    // again): the one before it stays the one to go back to, never replaced by a second copy.
    if (*current && (*current)->checksum == bundle.checksum) return {};
    // The bundle that was previous is only given up once the new one is in place.
    return put_base_in_use(base_folder, bundle, *current);
}

// ---- the refusal memo

RefusalMemo refusal_memo(const fs::path& base_folder) {
    const auto text = read_small_file(base_folder / "refusals.json");
    if (!text || !strict_json::within_depth(*text)) return {};
    auto doc = strict_json::parse(*text);
    if (!doc || !doc->value.is_object()) return {};
    RefusalMemo m;
    if (!strict_json::read_fields<RefusalMemo>(Cursor(*doc), "RefusalMemo", kMemoFields, m)) return {};
    return m;
}

std::string memo_text(const RefusalMemo& m) {
    core::Json j = core::Json::object();
    j["last"] = core::or_null(m.last);
    j["last_at_unix"] = core::or_null(m.last_at_unix);
    core::Json denied = core::Json::object();
    for (const auto& [sha, at] : m.denied) denied[sha] = at;
    j["denied"] = std::move(denied);
    return strict_json::dump_pretty(j);
}

Status write_refusal_memo(const fs::path& base_folder, const RefusalMemo& memo) {
    return write_file_atomically(base_folder / "refusals.json", memo_text(memo));
}

std::string record_refusal(const fs::path& base_folder, const std::string& sentence,
                           const std::optional<std::string>& sha256, int64_t now) {
    RefusalMemo m = refusal_memo(base_folder);
    m.last = sentence;
    m.last_at_unix = now;
    if (sha256 && !core::trim_ascii_space(*sha256).empty()) m.denied[core::ascii_lower(*sha256)] = now;
    for (auto it = m.denied.begin(); it != m.denied.end();) {
        if (saturating_age(now, it->second) > kRefusalMemory - 1) it = m.denied.erase(it);
        else ++it;
    }
    (void)write_refusal_memo(base_folder, m);
    return sentence;
}

bool refused_recently(const std::map<std::string, int64_t>& denied, std::string_view sha256, int64_t now) {
    const auto it = denied.find(core::ascii_lower(sha256));
    return it != denied.end() && saturating_age(now, it->second) < kRefusalMemory;
}

// ---- rolling the base back

void observe_base_current_written(std::function<void()> observer) { current_written_slot() = std::move(observer); }

void settle_base_change(const fs::path& data_home, int64_t now) {
    const fs::path base = base_dir(data_home);
    auto leaving = read_base_file(base, kLeavingCurrent);
    if (leaving && !*leaving) return;  // no change of the base in use was cut short
    auto held = platform::OwnFolder::open(base);
    if (!held) return;
    (void)held->remove_file(fs::path(kLeavingCurrent).replace_extension(".tmp").string());
    // A record that does not read as a base was cut short while it was written: `current.json`
    // had not changed yet.
    if (!leaving) {
        (void)held->remove_file(std::string(kLeavingCurrent));
        return;
    }
    auto current = read_base_file(base, "current.json");
    if (current && *current && (*current)->checksum == (*leaving)->checksum) {
        // Cut short before the new base took its place: nothing changed.
        (void)held->remove_file(std::string(kLeavingCurrent));
        return;
    }
    // The new base is in use: the one it replaced is kept to go back to, as the change would
    // have kept it.
    if (held->rename_replacing(kLeavingCurrent, "previous.json")) {
        (void)held->sync();
        record_current_version(base, now);
    }
}

RollbackOutcome roll_back_base(const fs::path& data_home, int64_t now) {
    const fs::path base = base_dir(data_home);
    auto failed = [](const std::string& why) {
        return RollbackOutcome{"failed", {}, "Orrerium could not go back to the previous model (" + why + ")."};
    };
    std::lock_guard lock(folders_lock());
    settle_base_change(data_home, now);
    auto previous = read_base_file(base, "previous.json");
    if (previous && !*previous)
        return RollbackOutcome{"nothing_to_roll_back_to", {},
                               "There is no earlier base model on this computer to go back to. Orrerium keeps exactly "
                               "one previous version, and there has not been a second one yet."};
    if (!previous) return failed(previous.error());
    auto current = read_base_file(base, "current.json");
    if (!current) return failed(current.error());
    if (auto ok = put_base_in_use(base, **previous, *current); !ok) return failed(ok.error());
    record_current_version(base, now);
    auto restored = read_base_file(base, "current.json");
    const std::string version = restored && *restored ? (*restored)->version : std::string();
    return RollbackOutcome{"rolled_back", version,
                           "The previous base model is in use again. Nothing you taught Steward was touched. Your own "
                           "corrections were never part of the base model, and they still outrank it."};
}

}  // namespace steward_consume
