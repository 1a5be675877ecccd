// The learning commands of the Steward page and the two statistics commands.
#include "command/call_context.h"
#include "catalog/catalog.h"
#include "platform/data_home.h"
#include "settings/settings.h"
#include "steward/steward_adapter.h"
#include "steward/steward_consume.h"
#include "steward/steward_marks.h"
#include "steward/steward_outbox.h"
#include "steward/photo_channel.h"
#include "steward/training_consent.h"

namespace steward_adapter {

// Builds the view from the install records under `steward/model`. A record that cannot be read is
// no error: the fields it would fill keep their defaults, so a data folder without a model still
// gives a view.
InstalledModelView installed_model_view(const std::filesystem::path& data_home) {
    const auto models = data_home / "steward" / "model";
    InstalledModelView v;
    v.key_present = steward_consume::model_key().has_value();
    v.manifest_url = steward_consume::listing_url();
    if (auto current = steward_consume::read_install_record(models / "current")) {
        v.model_version = current->model_version;
        v.installed_at_unix = current->installed_at_unix;
        v.trained_on = current->trained_on;
        v.trained_at = current->trained_at;
        v.notes = current->notes;
    }
    if (auto previous = steward_consume::read_install_record(models / "previous"))
        v.previous_version = previous->model_version;
    return v;
}

namespace {

std::optional<std::filesystem::path> library_folder(command::CallContext& ctx) {
    auto s = ctx.state.settings_copy();
    // An unset and an empty setting both mean no library, so callers have one case to test.
    if (!s.library_root || s.library_root->empty()) return std::nullopt;
    return std::filesystem::path(*s.library_root);
}

Result<core::Json> learning_status(command::CallContext& ctx) {
    const auto root = library_folder(ctx);
    // Without a library the status comes from the shipped explanation and no catalog is opened, so
    // this command can answer before a folder is chosen.
    if (!root) return status_from_explanation(steward::shipped_explanation(sort_domain())).serialize();
    auto conn = catalog::open_catalog(*root);
    if (!conn) return fail(std::move(conn.error()));
    return learning_state(*conn)->serialize();
}

// Runs one change of the switches, then answers the status computed afresh.
template <class Change>
Result<core::Json> change_learning(command::CallContext& ctx, Change change) {
    // Unlike the status command, a change without a library is an error, because there is no
    // catalog to make it in.
    const auto root = library_folder(ctx);
    if (!root) return fail("no library configured");
    auto conn = catalog::open_catalog(*root);
    if (!conn) return fail(std::move(conn.error()));
    if (auto done = change(*conn); !done) return fail(std::move(done.error()));
    // Has to come after the change and before the answer. A failed change returns earlier and
    // leaves the cache alone.
    forget_learning_cache();
    return learning_status_of(*conn).serialize();
}

Result<core::Json> learning_set_enabled(command::CallContext& ctx, bool enabled) {
    // Capturing `enabled` by reference works because `change_learning` calls the function before
    // it returns.
    return change_learning(ctx, [&](catalog::Connection& c) { return set_learning_enabled(c, enabled); });
}

Result<core::Json> learning_reset(command::CallContext& ctx) {
    // The return type is spelled out because `fail(...)` and `{}` give the compiler no common type
    // to deduce. The id from `reset_learning` is dropped, and the caller gets the new status
    // instead.
    return change_learning(ctx, [](catalog::Connection& c) -> Status {
        if (auto id = reset_learning(c); !id) return fail(std::move(id.error()));
        return {};
    });
}

Result<core::Json> steward_stats(command::CallContext& ctx) {
    const auto root = library_folder(ctx);
    // A null pointer stands for no library; that case is answered, not refused.
    if (!root) return steward_stats_of(nullptr);
    auto conn = catalog::open_catalog(*root);
    if (!conn) return fail(std::move(conn.error()));
    return steward_stats_of(&*conn);
}

Result<core::Json> steward_local_stats(command::CallContext& ctx) {
    // The library is required here, the model is not: if no data folder is found, `model` stays
    // empty and the fields taken from it below become 0 or null.
    auto lib = steward_marks::open_library_catalog(ctx.state);
    if (!lib) return fail(std::move(lib.error()));
    std::optional<InstalledModelView> model;
    if (auto home = platform::data_home_dir()) model = installed_model_view(*home);
    catalog::Connection& c = lib->conn;
    core::Json j = core::Json::object();
    j["lessons_taught"] = meta_counter(c, "lessons_taught_total");
    j["lessons_sent"] = meta_counter(c, "lessons_sent_total");
    j["lessons_waiting"] = count_or_zero(c, "SELECT COUNT(*) FROM steward_lessons");
    j["last_send_at"] = core::or_null(steward_meta_get(c, "last_send_at"));
    j["marked_for_deletion"] = steward_marks::settle_marks(c);
    j["sorted_by_hand"] = count_or_zero(c, "SELECT COUNT(*) FROM sort_corrections");
    // Both tests of `sort_verdict` are needed: in SQL, comparing NULL with '' gives NULL, so a
    // photo with no verdict stored would otherwise go uncounted.
    j["sorted_alone"] = count_or_zero(
        c, "SELECT COUNT(*) FROM photos WHERE routed_kind IS NOT NULL AND (sort_verdict IS NULL OR sort_verdict='')");
    // The sorter in use is the shipped one; a downloaded model is reported beside it.
    j["model_version"] = 0;
    j["model_installed_version"] = model ? model->model_version : 0;
    j["model_installed_at_unix"] = core::or_null(model ? model->installed_at_unix : std::nullopt);
    j["model_trained_on"] = core::or_null(model ? model->trained_on : std::nullopt);
    j["previous_model_version"] = core::or_null(model ? model->previous_version : std::nullopt);
    return j;
}

}  // namespace

// The handlers above sit in an unnamed namespace, so other code reaches them through this table.
// The last four calls add further groups to it.
void register_commands(command::CommandTable& table) {
    table.bind<&learning_status>("learning_status");
    table.bind<&learning_set_enabled>("learning_set_enabled");
    table.bind<&learning_reset>("learning_reset");
    table.bind<&steward_stats>("steward_stats");
    table.bind<&steward_local_stats>("steward_local_stats");
    register_model_commands(table);
    training_consent::register_commands(table);
    steward_outbox::register_commands(table);
    photo_channel::register_commands(table);
}

}  // namespace steward_adapter
