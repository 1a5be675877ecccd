#include "shell/window_routes.h"

#include <fmt/format.h>

#include "command/call_context.h"
#include "core/strict_json.h"

namespace shell {

namespace {

using core::Json;

Result<std::optional<std::string>> optional_text(const Json& body, const char* key) {
    if (!body.contains(key) || body[key].is_null()) return std::nullopt;
    if (!body[key].is_string()) return fail(fmt::format("The dialog's \"{}\" must be text or null.", key));
    return body[key].get<std::string>();
}

Result<bool> flag(const Json& body, const char* key) {
    if (!body.contains(key) || body[key].is_null()) return false;
    if (!body[key].is_boolean()) return fail(fmt::format("The dialog's \"{}\" must be true or false.", key));
    return body[key].get<bool>();
}

Result<std::vector<FileFilter>> filters_of(const Json& body) {
    std::vector<FileFilter> filters;
    if (!body.contains("filters") || body["filters"].is_null()) return filters;
    const Json& list = body["filters"];
    if (!list.is_array()) return fail("The dialog's \"filters\" must be a list.");
    for (const Json& item : list) {
        if (!item.is_object() || !item.contains("name") || !item["name"].is_string() ||
            !item.contains("extensions") || !item["extensions"].is_array())
            return fail("Each dialog filter needs a \"name\" and a list of \"extensions\".");
        FileFilter filter{item["name"].get<std::string>(), {}};
        for (const Json& ext : item["extensions"]) {
            if (!ext.is_string()) return fail("A dialog filter's extensions must be text.");
            std::string text = ext.get<std::string>();
            if (text.starts_with('.')) text.erase(0, 1);
            if (text.empty() || text.find('/') != std::string::npos)
                return fail(fmt::format("\"{}\" is not a file extension.", ext.get<std::string>()));
            filter.extensions.push_back(std::move(text));
        }
        filters.push_back(std::move(filter));
    }
    return filters;
}

Result<Json> parse_body(const Request& req) {
    if (req.body.empty()) return Json::object();
    if (!strict_json::within_depth(req.body))
        return fail(fmt::format("Orrerium could not read the dialog request: it nests deeper than {} levels.",
                                strict_json::kMaxDepth));
    try {
        Json body = Json::parse(req.body);
        if (!body.is_object()) return fail("Orrerium could not read the dialog request: it is not a JSON object.");
        return body;
    } catch (const nlohmann::json::exception& e) {
        return fail(fmt::format("Orrerium could not read the dialog request: {}",
                                core::strip_json_exception_prefix(e.what())));
    }
}

constexpr const char* kNoWindow =
    "Orrerium is running in a browser, which cannot show its file dialogs; use the page's own picker.";

// Paths are bytes on Linux; one that is not UTF-8 cannot travel to the page unchanged.
bool is_utf8(const Json& value) {
    try {
        (void)value.dump();
        return true;
    } catch (const nlohmann::json::type_error&) {
        return false;
    }
}

void answer_paths(Response& res, const Json& answer) {
    if (!is_utf8(answer)) {
        answer_json(res, 422,
                    "The chosen name is not valid UTF-8, so Orrerium cannot use it; rename it and choose it again.");
        return;
    }
    answer_json(res, 200, answer);
}

}  // namespace

Result<SaveDialogRequest> parse_save_dialog(const Json& body) {
    if (!body.is_object()) return fail("The dialog request must be a JSON object.");
    SaveDialogRequest r;
    auto title = optional_text(body, "title");
    if (!title) return std::unexpected(title.error());
    auto path = optional_text(body, "defaultPath");
    if (!path) return std::unexpected(path.error());
    auto filters = filters_of(body);
    if (!filters) return std::unexpected(filters.error());
    r.title = *title;
    r.default_path = *path;
    r.filters = std::move(*filters);
    return r;
}

// An open request is a save request's fields plus whether folders and several items are chosen.
Result<OpenDialogRequest> parse_open_dialog(const Json& body) {
    auto common = parse_save_dialog(body);
    if (!common) return std::unexpected(common.error());
    auto directory = flag(body, "directory");
    if (!directory) return std::unexpected(directory.error());
    auto multiple = flag(body, "multiple");
    if (!multiple) return std::unexpected(multiple.error());
    OpenDialogRequest r;
    r.directory = *directory;
    r.multiple = *multiple;
    r.title = std::move(common->title);
    r.default_path = std::move(common->default_path);
    r.filters = std::move(common->filters);
    return r;
}

void install_dialog_routes(Server& server, NativeWindow* window) {
    server.post("/shell/dialog/open", [window](const Request& req, Response& res) {
        if (!window) return answer_json(res, 409, kNoWindow);
        auto body = parse_body(req);
        if (!body) return answer_json(res, 400, body.error());
        auto request = parse_open_dialog(*body);
        if (!request) return answer_json(res, 400, request.error());
        auto chosen = window->open_dialog(*request);
        if (!chosen) return answer_json(res, 409, chosen.error());
        if (!*chosen || (*chosen)->empty()) return answer_json(res, 200, nullptr);
        if (request->multiple) return answer_paths(res, Json(**chosen));
        answer_paths(res, Json((*chosen)->front()));
    });
    server.post("/shell/dialog/save", [window](const Request& req, Response& res) {
        if (!window) return answer_json(res, 409, kNoWindow);
        auto body = parse_body(req);
        if (!body) return answer_json(res, 400, body.error());
        auto request = parse_save_dialog(*body);
        if (!request) return answer_json(res, 400, request.error());
        auto chosen = window->save_dialog(*request);
        if (!chosen) return answer_json(res, 409, chosen.error());
        if (!*chosen) return answer_json(res, 200, nullptr);
        answer_paths(res, Json(**chosen));
    });
}

void install_restart_route(Server& server, std::function<void()> restart) {
    server.post("/shell/restart", [restart = std::move(restart)](const Request&, Response& res) {
        answer_json(res, 200, nullptr);
        restart();
    });
}

}  // namespace shell
