// The page's native facilities, as shell routes: the open and save dialogs of the
// window, and restarting the program.
#pragma once

#include <functional>

#include "core/json.h"
#include "core/result.h"
#include "shell/server.h"
#include "shell/window.h"

namespace shell {

// The dialogs' request bodies. Missing keys take their defaults (no title, no
// default path, no filters, files rather than folders, one at a time).
Result<OpenDialogRequest> parse_open_dialog(const core::Json& body);
Result<SaveDialogRequest> parse_save_dialog(const core::Json& body);

// POST /shell/dialog/open answers null (cancelled), a path, or with "multiple" a list of
// paths; POST /shell/dialog/save answers null or a path. Without a window (null) both
// answer 409. Register before the server starts.
void install_dialog_routes(Server& server, NativeWindow* window);

// POST /shell/restart answers null, then calls `restart` (which must not wait for the
// server: the answer is still on its way out).
void install_restart_route(Server& server, std::function<void()> restart);

}  // namespace shell
