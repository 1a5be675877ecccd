// The native window that hosts the page on the desktop. This header stays free of any
// toolkit: the program's core uses the window through this interface, and only the
// executable links the implementation (when the build found WebKitGTK).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace shell {

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot; "*" stands for every file
};

struct OpenDialogRequest {
    bool directory = false;
    bool multiple = false;
    std::optional<std::string> title;
    std::optional<std::string> default_path;
    std::vector<FileFilter> filters;
};

struct SaveDialogRequest {
    std::optional<std::string> title;
    std::optional<std::string> default_path;
    std::vector<FileFilter> filters;
};

struct WindowSettings {
    std::string title;         // title the window is created with
    std::string launch_title;  // title it carries once the page is on its way
    int width = 0, height = 0;          // inner size, logical pixels
    int min_width = 0, min_height = 0;  // smallest inner size
    std::string url;     // first page to load (the key link)
    std::string origin;  // the shell's own origin: the window never leaves it
    std::filesystem::path web_data_folder;  // the page's storage (local storage, caches)
};

class NativeWindow {
  public:
    virtual ~NativeWindow() = default;

    // Main thread, once: reaches the display. Fails when there is none to reach.
    virtual Status connect() = 0;
    // Main thread: creates the window, loads the page and runs the window's event loop
    // until the user closes the window, end() is called, or SIGINT, SIGTERM or SIGHUP
    // arrives. Those signals must be blocked in every other thread.
    virtual void run(const WindowSettings& settings) = 0;

    // Any thread: ends run().
    virtual void end() = 0;
    // Any thread: brings the window forward (restoring it when minimised). False when
    // no window is running to be brought forward.
    virtual bool present() = 0;

    // Any thread but the window's own: shows the dialog and waits for the user.
    // Cancelling answers nothing; an open dialog answers one path or, with `multiple`, several.
    virtual Result<std::optional<std::vector<std::string>>> open_dialog(const OpenDialogRequest& request) = 0;
    virtual Result<std::optional<std::string>> save_dialog(const SaveDialogRequest& request) = 0;
};

using NativeWindowFactory = std::unique_ptr<NativeWindow> (*)();

// Whether the environment names a display to connect to ($DISPLAY or $WAYLAND_DISPLAY).
bool display_announced();

// The WebKitGTK window; defined only in builds that have it (ORRERIUM_HAVE_WINDOW).
std::unique_ptr<NativeWindow> make_gtk_window();

}  // namespace shell
