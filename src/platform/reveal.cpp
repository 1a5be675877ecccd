/*
 * Shows a path in the desktop's file manager, bound as the command reveal_path. The path is made
 * absolute and checked first, then sent as a URI over the user's bus. When that call fails, or the
 * build has no sd-bus, control falls through to opening the parent folder.
 */
#include "platform/reveal.h"

#include <system_error>

#include <fmt/format.h>

#if defined(ORRERIUM_HAVE_SDBUS)
#include <systemd/sd-bus.h>
#endif

#include "platform/opener.h"

namespace platform {

namespace fs = std::filesystem;

std::string file_uri(const fs::path& absolute) {
    std::string out = "file://";
    // Read as unsigned char, bytes above 0x7F stay positive and format as two hex digits: a space
    // becomes %20, a UTF-8 é becomes %C3%A9.
    for (unsigned char ch : absolute.string()) {
        const bool plain = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                           ch == '-' || ch == '.' || ch == '_' || ch == '~' || ch == '/';
        if (plain) out += static_cast<char>(ch);
        else out += fmt::format("%{:02X}", ch);
    }
    return out;
}

Result<void> reveal_path(command::CallContext&, std::string path) {
    if (path.empty()) return fail("There is no file to show: the path is empty.");
    std::error_code ec;
    const fs::path absolute = fs::absolute(fs::path(path), ec);
    if (ec) return fail(fmt::format("Orrerium could not read the path {}: {}", path, ec.message()));
    // symlink_status looks at the link itself, so a link whose target is gone can still be shown.
    if (!fs::exists(fs::symlink_status(absolute, ec)))
        return fail(fmt::format("{} does not exist, so there is nothing to show.", absolute.string()));
#if defined(ORRERIUM_HAVE_SDBUS)
    // The file manager's own "show this item" call selects the file in its folder.
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) >= 0) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        const std::string uri = file_uri(absolute);
        // The signature "ass" takes an array of strings, its count 1 given before the one URI,
        // then a single string.
        const int r = sd_bus_call_method(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                         "org.freedesktop.FileManager1", "ShowItems", &error, nullptr, "ass", 1,
                                         uri.c_str(), "");
        sd_bus_error_free(&error);
        sd_bus_flush_close_unref(bus);
        if (r >= 0) return {};
    }
#endif
    // No file manager answered: open the folder that holds the item, never the item itself.
    fs::path folder = absolute.parent_path();
    if (folder.empty()) folder = absolute;
    return open_with_default_program(folder.string());
}

void register_commands(command::CommandTable& table) { table.bind<&reveal_path>("reveal_path"); }

}  // namespace platform
